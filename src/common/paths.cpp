// Lexical path handling.
#include "common/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/strings.h"

namespace qm {

// Works on the text of paths only: symbolic links are not resolved and nothing need exist. The
// other functions build on cleanPath, and absPath alone asks the system, for the current
// directory.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : split(path, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the element before it; at the root it is dropped, and in a relative path it
      // stays. "a/../../b" becomes "../b", "/../b" becomes "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" gives "/"; "a/b/" gives "a/b".
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> absPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return {cleanPath(path), {}};
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    // ERANGE means the buffer is too small, so it is doubled and tried again.
    if (errno != ERANGE) return {{}, Error::fromErrno(errno, "getwd")};
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(cwd.find('\0'));
  return {joinPath(cwd, path), {}};
}

}  // namespace qm
