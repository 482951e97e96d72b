// Host utilities: command look-up, executable and home directories, user ids, bounded file
// reads, the temporary file.
#include "common/argzero.h"
#include "common/execdir.h"
#include "common/files.h"
#include "common/homedir.h"
#include "common/tempfile.h"
#include "common/userids.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/scratch.h"

namespace qm {
namespace {

using test::readFile;

// Looks at the name itself without following a symbolic link, so a dangling link still counts as
// existing.
bool exists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

TEST(ResolveExecutable, SlashNamesAndPathSearch) {
  test::ScratchDir dir;
  dir.write("a/tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  dir.mkdir("b/tool");                      // a directory: skipped
  const std::string tool = dir.write("c/tool", "#!/bin/sh\n", 0755);
  // The two unusable entries come first, so the search has to go on past both to reach c.
  test::EnvGuard path("PATH", (dir / "a" + ":" + dir / "b" + ":" + dir / "c").c_str());

  auto found = ResolveExecutable("tool");
  EXPECT_FALSE(found.error) << found.error.text();
  EXPECT_EQ(found.value, tool);
  // A name with a slash is not searched for in PATH, and the result comes back cleaned:
  // c/../c/tool becomes c/tool.
  EXPECT_EQ(ResolveExecutable(dir.path() + "/c/../c/tool").value, tool);

  // A bare name gets the general "not found in $PATH", while a name with a slash gets the reason
  // for that very file. The access case holds for root as well, since root may not execute a file
  // without any execute bit.
  struct {
    std::string name;
    std::string error;
  } failures[] = {
      {"nosuch", "exec: \"nosuch\": executable file not found in $PATH"},
      {"", "exec: \"\": executable file not found in $PATH"},
      {dir / "a/tool", "exec: \"" + (dir / "a/tool") + "\": access " + (dir / "a/tool") + ": Permission denied"},
      {dir / "missing", "exec: \"" + (dir / "missing") + "\": stat " + (dir / "missing") + ": No such file or directory"},
  };
  for (const auto& f : failures) {
    auto got = ResolveExecutable(f.name);
    EXPECT_EQ(got.error.text(), f.error) << f.name;
    EXPECT_EQ(got.value, "");
  }
}

TEST(ExecDir, FromArgumentZero) {
  test::ScratchDir dir;
  dir.write("bin/fakeprog", "#!/bin/sh\n", 0755);
  // Argument zero is state of the whole process. It is put back at the end, and only EXPECT checks
  // stand in between, so that a failing check cannot return early and leave a false name for later
  // tests.
  const std::string saved = ArgZero();
  test::EnvGuard path("PATH", (dir / "bin").c_str());
  // A bare name goes through PATH, a path is cleaned, and an absolute path needs no PATH entry.
  // The directory is the one written: /bin stays /bin even where it is a link to /usr/bin.
  for (const auto& [argZero, expected] : std::vector<std::pair<std::string, std::string>>{
           {"fakeprog", dir / "bin"}, {dir / "bin/./fakeprog", dir / "bin"}, {"/bin/sh", "/bin"}}) {
    SetArgZero(argZero);
    auto got = ExecDir();
    EXPECT_FALSE(got.error) << argZero << ": " << got.error.text();
    EXPECT_EQ(got.value, expected) << argZero;
  }
  // The look-up's error comes through with nothing added.
  SetArgZero("notinpath");
  EXPECT_EQ(ExecDir().error.text(), "exec: \"notinpath\": executable file not found in $PATH");
  SetArgZero(saved);
}

TEST(HomeDir, HomeFirstThenPasswordEntry) {
  test::EnvGuard set("HOME", "/some/home");
  EXPECT_EQ(HomeDir().value, "/some/home");

  // An empty HOME counts as none, so the answer comes from the user's password entry.
  test::EnvGuard empty("HOME", "");
  auto got = HomeDir();
  ASSERT_FALSE(got.error) << got.error.text();
  EXPECT_EQ(got.value, ::getpwuid(::getuid())->pw_dir);
}

// Fake getent and sh commands in a PATH of their own.
TEST(HomeDir, FallbacksTable) {
  // The order under test is getent first, then sh. The shell is asked when getent is missing,
  // prints only blanks or gives too few fields; a getent that exits with an error ends the search,
  // so "/not/used" must not appear. An empty home field in a complete entry is an answer, not a
  // reason to go on. The first case echoes its arguments, which shows the call to be "getent
  // passwd <uid>". Spaces inside the home field stay, whereas the shell's output is trimmed.
  struct {
    const char* name;
    const char* getent;  // script body, or nullptr for no getent at all
    const char* sh;      // script body, or nullptr for no sh
    std::string home;
    std::string error;
  } cases[] = {
      {"home field, arguments passed", "echo \"u:x:1:1:gecos:/home/$1-$2:/bin/false\"", nullptr,
       "/home/passwd-" + std::to_string(::getuid()), ""},
      {"empty home field", "printf 'u:x:1:1::\\n'", nullptr, "", ""},
      {"home field kept as is", "printf '\\t u:x:1:1:g: /h :/bin/sh \\r\\n'", nullptr, " /h ", ""},
      {"too few fields", "echo 'u:x:1:1:g'", "echo /from/sh", "/from/sh", ""},
      {"blank getent output", "echo '  '", "printf ' /from/sh\\n\\n'", "/from/sh", ""},
      {"no getent", nullptr, "echo /only/sh", "/only/sh", ""},
      {"both blank", "true", "printf ' \\n\\t'", "", "Blank output when reading home directory."},
      {"getent fails", "exit 2", "echo /not/used", "", "passwd " + std::to_string(::getuid()) + ": exit status 2"},
      {"sh fails", "true", "exit 3", "", "-c cd && pwd: exit status 3"},
      {"nothing at all", nullptr, nullptr, "", "exec: \"sh\": executable file not found in $PATH"},
  };
  test::EnvGuard home("HOME", nullptr);
  for (const auto& c : cases) {
    // A new directory for each case, so that no script of an earlier case can be found.
    test::ScratchDir dir;
    dir.mkdir("bin");
    // The interpreter is named by its absolute path, so the script runs under the real shell
    // although PATH holds only the fakes. For the same reason the bodies keep to shell builtins:
    // no other command would be found.
    if (c.getent) dir.write("bin/getent", std::string("#!/bin/sh\n") + c.getent + "\n", 0755);
    if (c.sh) dir.write("bin/sh", std::string("#!/bin/sh\n") + c.sh + "\n", 0755);
    test::EnvGuard path("PATH", (dir / "bin").c_str());
    auto got = HomeDir();
    if (c.error.empty()) {
      EXPECT_FALSE(got.error) << c.name << ": " << got.error.text();
      EXPECT_EQ(got.value, c.home) << c.name;
    } else {
      // Only the tail is compared, so a case need not spell out text in front of it, such as a
      // command's path.
      EXPECT_TRUE(got.error.text().ends_with(c.error)) << c.name << ": " << got.error.text();
    }
  }
}

TEST(GetUserIds, UsersAndGroups) {
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The ids are copied out at once: getpwnam returns static storage that a later look-up may
  // overwrite.
  const uint32_t nobodyUid = nobody->pw_uid;
  const uint32_t nobodyGid = nobody->pw_gid;

  // Without a group name, the gid is that of the user's password entry.
  auto primary = GetUserIds("nobody", "");
  ASSERT_FALSE(primary.error) << primary.error.text();
  EXPECT_EQ(primary.value.uid, nobodyUid);
  EXPECT_EQ(primary.value.gid, nobodyGid);

  // A named group replaces the gid only; the uid is still the user's.
  auto named = GetUserIds("nobody", "root");
  ASSERT_FALSE(named.error) << named.error.text();
  EXPECT_EQ(named.value.uid, nobodyUid);
  EXPECT_EQ(named.value.gid, 0u);

  EXPECT_EQ(GetUserIds("nobodyx", "").error.text(), "user: unknown user nobodyx");
  // With a valid group beside it, the unknown user is still what the error names.
  EXPECT_EQ(GetUserIds("nobodyx", "root").error.text(), "user: unknown user nobodyx");
  EXPECT_EQ(GetUserIds("root", "nosuchgroupx").error.text(), "group: unknown group nosuchgroupx");
}

// Names the lookup cannot take are refused before it: the name service may not cope with an
// 8 MiB name, and a NUL byte would cut the name short.
TEST(GetUserIds, LongAndNulHoldingNamesAreRefusedUnlooked) {
  // The longest name accepted: 256 bytes reach the look-up and come back as unknown, 257 are
  // refused for their length.
  const std::string longest(256, 'a');
  // Names with a NUL are built with an explicit length, as the constructor would otherwise stop at
  // the NUL. Cut there, "root\0x" would be the existing user root. The group cases use a valid
  // user, so that the error can only come from the group.
  const struct {
    std::string user, group, error;
  } cases[] = {
      {longest, "", "user: unknown user " + longest},
      {longest + "a", "", "user: name is longer than 256 bytes"},
      {std::string(8 << 20, 'a'), "", "user: name is longer than 256 bytes"},
      {"nobody", std::string(257, 'g'), "group: name is longer than 256 bytes"},
      {"nobody", std::string(8 << 20, 'g'), "group: name is longer than 256 bytes"},
      {std::string("root\0x", 6), "", "user: name holds a NUL byte"},
      {std::string("\0", 1), "", "user: name holds a NUL byte"},
      {"nobody", std::string("root\0", 5), "group: name holds a NUL byte"},
  };
  for (const auto& c : cases) {
    // A failure prints the sizes, not the names, which may be 8 MiB long or hold a NUL.
    EXPECT_EQ(GetUserIds(c.user, c.group).error.text(), c.error) << c.user.size() << " " << c.group.size();
  }
}

// Every configuration, include, certificate, key and CA file is read through these: up to the
// limit and not a byte beyond, whether the file tells its size (a regular file) or not (a
// device, a pipe).
TEST(ReadWholeFile, StopsBeyondTheLimit) {
  test::ScratchDir dir;
  const std::string exact = dir.write("exact", std::string(1000, 'x'));
  const std::string over = dir.write("over", std::string(1001, 'x'));
  // The limit is inclusive: 1000 bytes pass, 1001 do not.
  auto read = readWholeFile(exact, 1000);
  ASSERT_FALSE(read.error) << read.error.text();
  EXPECT_EQ(read.value.size(), 1000u);
  EXPECT_EQ(readWholeFile(over, 1000).error.text(), "read " + over + ": file is larger than 1000 bytes");
  EXPECT_EQ(readFileChecked(over, 1000).error.text(), "read " + over + ": file is larger than 1000 bytes");
  // This device never ends, so the call returns only if reading stops at the limit. Without a
  // limit argument that is 16 MiB.
  EXPECT_EQ(readWholeFile("/dev/zero").error.text(), "read /dev/zero: file is larger than 16 MiB");
  EXPECT_EQ(readFileChecked("/dev/zero", size_t{3} << 20).error.text(), "read /dev/zero: file is larger than 3 MiB");
  EXPECT_FALSE(readWholeFile(dir.write("big", std::string(kMaxFileSize, 'x'))).error);
  EXPECT_EQ(readWholeFile(dir.write("bigger", std::string(kMaxFileSize + 1, 'x'))).error.text(),
            "read " + (dir / "bigger") + ": file is larger than 16 MiB");

  // A pipe: 70000 bytes fit in two reads of the loop, one more byte does not.
  for (const size_t size : {size_t{70000}, size_t{70001}}) {
    const std::string fifo = dir / ("fifo" + std::to_string(size));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer has to be a process of its own: opening a FIFO for reading waits for a writer,
    // and a pipe normally holds 64 KiB, so a write of 70000 bytes cannot finish until the reader
    // takes some out.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // The child leaves through _exit, so it neither runs on into the remaining tests nor flushes
    // output buffers copied from the parent.
    if (writer == 0) {
      const std::string text(size, 'y');
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(ok ? 0 : 1);
    }
    auto piped = readWholeFile(fifo, 70000);
    int status = 0;
    // Reaps the child in both rounds. Its exit status is not checked; the outcome is judged by
    // what was read.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    if (size == 70000) {
      EXPECT_FALSE(piped.error) << piped.error.text();
      EXPECT_EQ(piped.value.size(), size);
    } else {
      EXPECT_EQ(piped.error.text(), "read " + fifo + ": file is larger than 70000 bytes");
    }
  }
}

TEST(ReadWholeFile, NamesHoldingANulByteAreRefused) {
  test::ScratchDir dir;
  const std::string file = dir.write("a", "text");
  // Cut short at the NUL byte, the name would be the readable file above.
  const std::string name = file + std::string("\0.pem", 5);
  EXPECT_EQ(readWholeFile(name).error.text(), "open " + file + "\\u0000.pem: the name holds a NUL byte");
  EXPECT_EQ(readFileChecked(name).error.text(), "stat " + file + "\\u0000.pem: the name holds a NUL byte");
}

// GoogleTest builds a new fixture object for each test, so the tests do not share this directory.
class TempFiles : public ::testing::Test {
 protected:
  test::ScratchDir dir;
};

TEST_F(TempFiles, TempDirFromTmpdir) {
  {
    test::EnvGuard unset("TMPDIR", nullptr);
    EXPECT_EQ(TempDir(), "/tmp");
  }
  {
    test::EnvGuard empty("TMPDIR", "");
    EXPECT_EQ(TempDir(), "/tmp");
  }
  // The value is returned as it stands, trailing slash included, so code that appends a name has
  // to allow for one.
  test::EnvGuard set("TMPDIR", "/var/tmp/");
  EXPECT_EQ(TempDir(), "/var/tmp/");
}

TEST_F(TempFiles, CreateWithModeOwnerAndOneSlash) {
  // The trailing slash is there to show that the path made from it does not get a second one.
  test::EnvGuard tmp("TMPDIR", (dir.path() + "/").c_str());
  const std::string data = "{\n \"user\": \"x\"\n}";
  std::vector<std::pair<uint32_t, uint32_t>> owners{{::getuid(), ::getgid()}};
  // Giving a file to another owner takes root's rights, so the foreign owner is tried only then.
  if (::geteuid() == 0) owners.emplace_back(65534, 65534);
  for (const auto& [uid, gid] : owners) {
    auto made = CreateTempByData(data, 0640, uid, gid, "quillmoor-");
    ASSERT_FALSE(made.error) << made.error.text();
    const std::string name = made.value.substr(dir.path().size() + 1);
    EXPECT_EQ(made.value.substr(0, dir.path().size() + 1), dir.path() + "/");
    EXPECT_TRUE(name.starts_with("quillmoor-")) << name;
    EXPECT_GT(name.size(), std::string("quillmoor-").size());
    EXPECT_EQ(name.find('/'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::lstat(made.value.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the set-id and sticky bits, so the mode must be 0640 and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(readFile(made.value), data);
    EXPECT_FALSE(DeleteTempFiles(made.value));
    EXPECT_FALSE(exists(made.value));
  }
  // Same prefix and same empty data: the names must differ all the same.
  auto a = CreateTempByData("", 0600, ::getuid(), ::getgid(), "p");
  auto b = CreateTempByData("", 0600, ::getuid(), ::getgid(), "p");
  EXPECT_NE(a.value, b.value);
}

TEST_F(TempFiles, CreateFailures) {
  {
    test::EnvGuard tmp("TMPDIR", (dir / "missing").c_str());
    auto made = CreateTempByData("x", 0600, ::getuid(), ::getgid(), "quillmoor-");
    // Nothing was created, so no path comes back, unlike in the failed write below.
    EXPECT_EQ(made.value, "");
    // The generated part of the name is unknown here, so only the start and the end of the message
    // are compared.
    EXPECT_TRUE(made.error.text().starts_with("open " + (dir / "missing/quillmoor-"))) << made.error.text();
    EXPECT_TRUE(made.error.text().ends_with(": No such file or directory")) << made.error.text();
  }
  // A write that fails after the file exists: the path comes back with the error.
  test::EnvGuard tmp("TMPDIR", dir.path().c_str());
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // lets the write fail with EFBIG instead, so this has to come before the limit is lowered.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, to 4 of the 10 bytes to be written. The hard limit stays, so the
  // old value can be restored without privileges.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto made = CreateTempByData("0123456789", 0600, ::getuid(), ::getgid(), "quillmoor-");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are restored before the first ASSERT, which could return early and leave the
  // whole test process unable to write files longer than 4 bytes.
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(made.error);
  EXPECT_EQ(made.error.text(), "write " + made.value + ": File too large");
  // The unfinished file is still there, so the caller needs the returned path to delete it.
  EXPECT_TRUE(exists(made.value));
  EXPECT_FALSE(DeleteTempFiles(made.value));
  EXPECT_FALSE(exists(made.value));
}

TEST_F(TempFiles, DeleteOnlyInsideTheTemporaryDirectory) {
  const std::string tmp = dir.mkdir("tmp");
  dir.mkdir("tmpx");
  test::EnvGuard env("TMPDIR", (tmp + "//").c_str());
  // A path is judged by where it leads, not by how it begins. tmp/sub/../../victim2.json starts
  // inside but ends beside tmp, so it stays; tmp/./quillmoor-2 is inside and goes. "tmpx" shares
  // its first letters with "tmp" without being in it, which a plain prefix comparison would miss.
  struct {
    std::string path;
    bool removed;
  } cases[] = {
      {dir.write("tmp/quillmoor-1", "x"), true},
      {dir.write("tmp/sub/file", "x"), true},
      {tmp + "/./quillmoor-2", true},
      {tmp + "/../victim.json", false},
      {tmp + "/sub/../../victim2.json", false},
      {dir.write("tmpx/file", "x"), false},
      {dir.write("quillmoor.json", "x"), false},
  };
  // These files are written separately because the table spells their paths in a roundabout way.
  dir.write("tmp/quillmoor-2", "x");
  dir.write("victim.json", "x");
  dir.write("victim2.json", "x");
  for (const auto& c : cases) {
    // A path outside is left alone without an error, so the return value does not tell whether a
    // file was removed; the next check does.
    EXPECT_FALSE(DeleteTempFiles(c.path)) << c.path;
    EXPECT_EQ(exists(c.path), !c.removed) << c.path;
  }
  EXPECT_TRUE(exists(dir / "victim.json"));
  EXPECT_TRUE(exists(dir / "victim2.json"));
  // Inside the directory, a missing file is an error.
  EXPECT_EQ(DeleteTempFiles(tmp + "/missing").text(), "remove " + tmp + "/missing: No such file or directory");

  test::EnvGuard unset("TMPDIR", nullptr);
  // This file does not exist, so an attempt to remove it would give an error as above. No error
  // means that /tmpx was not taken for a part of /tmp.
  EXPECT_FALSE(DeleteTempFiles("/tmpx/quillmoor-none"));
  EXPECT_FALSE(DeleteTempFiles("/etc/quillmoor/config.json"));
}

}  // namespace
}  // namespace qm
