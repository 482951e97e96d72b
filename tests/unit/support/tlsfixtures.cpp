// Test certificate authority, server and client certificates and (encrypted) keys.
#include "support/tlsfixtures.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fd.h"
#include "common/files.h"
#include "support/scratch.h"

namespace qm::test {
namespace {

// Makes certificates and keys by running the openssl command from a shell script, and hands out
// their paths and text. The first request in a process takes a file lock, reuses the folder if its
// marker is fresh, and otherwise writes the configuration and the script there and runs them under
// a timeout. Later requests get the remembered folder. The accessors build on each other, from
// folder to path to text, so asking for a text is enough to start generation. A failed lock or
// script aborts the process, so no caller goes on with a half-made folder.
constexpr const char* kExtensions = R"([req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[named]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:second.test
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
[id-full]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = DNS:a.example.com,DNS:Web.Example.NET,URI:spiffe://example.org/ns/prod/sa/web,email:alice@example.com
[id-deep]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
subjectAltName = DNS:a.b.example.com,DNS:example.com,DNS:*.example.org,URI:https://a.example.com/
)";

// Every fixture, made in order; "issue NAME KEY CA EXT CN" signs KEY's request with CA.
constexpr const char* kScript = R"(set -e
exec 2>openssl.log
ec() { openssl ecparam -name prime256v1 -genkey -noout -out "$1"; }
rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"; }
# "issue NAME KEY CA EXT CN [SUBJECT [DAYS]]": a subject other than "/CN=CN", a validity other than 30 days.
issue() {
  openssl req -new -key "$2" -subj "${6:-/CN=$5}" -config ext.cnf -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days "${7:-30}" \
    -extfile ext.cnf -extensions "$4" -out "$1.pem"
}
ec ca.key
openssl req -x509 -new -key ca.key -subj "/CN=Quillmoor Test CA" -config ext.cnf -extensions ca -days 30 -out ca.pem
ec other-ca.key
openssl req -x509 -new -key other-ca.key -subj "/CN=Other Test CA" -config ext.cnf -extensions ca -days 30 -out other-ca.pem

ec server-ec.key; issue server-ec server-ec.key ca server localhost
ec client-ec.key; issue client-ec client-ec.key ca client "Test Client EC"
rsa server-rsa.key; issue server-rsa server-rsa.key ca server localhost
rsa client-rsa.key; issue client-rsa client-rsa.key ca client "Test Client RSA"
ec other.key; issue other other.key other-ca server localhost
ec other-client.key; issue other-client other-client.key other-ca client "Other Client"
ec named.key; issue named named.key ca named second.test

ec inter.key; issue inter inter.key ca ca "Test Intermediate"
ec leaf.key; issue leaf leaf.key inter server localhost
cat leaf.pem inter.pem > chain.pem
ec inter-client.key; issue inter-client inter-client.key inter client "Intermediate Client"
cat inter-client.pem inter.pem > inter-client-chain.pem
ec stranger.key; issue stranger stranger.key other-ca client "Stranger"
ec expired.key; issue expired expired.key ca client "Expired Client" "" -1

# Client identities for the allow rules: several names in each field, a common name that
# looks like a host, names of other case and depth.
ec id-full.key; issue id-full id-full.key ca id-full alice "/CN=alice/OU=eng/OU=ops/CN=Alice Smith"
ec id-cn.key; issue id-cn id-cn.key ca client a.example.com "/CN=a.example.com/OU=Eng"
ec id-deep.key; issue id-deep id-deep.key ca id-deep bob

pass="pass:s3cret phrase"
for c in des des3 aes128 aes192 aes256; do
  openssl rsa -in server-rsa.key -$c -traditional -passout "$pass" -provider legacy -provider default -out "server-rsa-$c.key"
  grep -q '^DEK-Info: ' "server-rsa-$c.key"  # without the legacy provider openssl writes it in the clear
done
openssl ec -in server-ec.key -aes256 -passout "$pass" -out server-ec-aes256.key
openssl pkey -in server-rsa.key -aes256 -passout "$pass" -out server-rsa-pkcs8.key
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass "$pass" -out genpkey-p8.key
openssl pkey -in genpkey-p8.key -passin "$pass" -out genpkey-plain.key
issue genpkey genpkey-plain.key ca server localhost

openssl ecparam -name prime256v1 -genkey -out ecparam.key
issue ecparam ecparam.key ca server localhost

# Legacy-encrypted bodies with fixed IVs over a fixed text, for exact decryption checks.
printf 'quillmoor legacy block test, 45 bytes long.\n' > plain.bin
craft() {
  salt=$(printf %s "$2" | cut -c1-16)
  key=$(openssl enc -"$1" -md md5 -S "$salt" -pass "$pass" -P -provider legacy -provider default | sed -n 's/^key=//p')
  openssl enc -"$1" -K "$key" -iv "$2" -in plain.bin -out "block-$1.bin" -provider legacy -provider default
}
craft des-cbc 0011223344556677
craft des-ede3-cbc 8899AABBCCDDEEFF
craft aes-128-cbc 000102030405060708090A0B0C0D0E0F
craft aes-192-cbc 101112131415161718191A1B1C1D1E1F
craft aes-256-cbc 202122232425262728292A2B2C2D2E2F
)";

// Generation takes seconds. Hung commands, or a process hung while it holds the lock, end the
// test run with a message instead of stalling it; input from /dev/null, so that no command
// can wait for a terminal.
constexpr int kMakeSeconds = 100;
// 100 s for the script plus 20 s of slack makes 120 s, so a process that waits behind a generating
// one outlasts that one's timeout.
constexpr auto kLockLimit = std::chrono::seconds(kMakeSeconds + 20);

// flock has no time limit of its own, so the lock is tried without blocking every 50 ms; the
// steady clock keeps the deadline independent of changes to the system time.
bool lockWithin(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another process holds the lock and EINTR that a signal came in; both are
    // retried until the deadline. Another error would not go away by waiting and ends the loop at
    // once.
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Made once per build tree and script, shared by the test processes under a lock; remade when
// older than a day, well inside the certificates' 30 days.
std::string makeFixtures() {
  // Both texts go into the hash, so an edit to the extensions or to the script leads to another
  // folder instead of reusing files made by the old text.
  const std::string script = std::string(kExtensions) + kScript;
  const std::string dir = std::filesystem::path(QM_TEST_BINARY).parent_path().string() + "/tls-fixtures-" +
                          std::to_string(std::hash<std::string>{}(script) % 1000000007);
  std::filesystem::create_directories(dir);
  // The lock file lies beside the folder, not in it. The lock lasts until this descriptor closes
  // on return, so it covers the check of the marker as well as the generation. Close-on-exec keeps
  // the shell and its commands from holding it longer.
  UniqueFd lock(::open((dir + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid() || !lockWithin(lock.get(), kLockLimit)) {
    std::fprintf(stderr, "no lock on %s.lock within %d s\n", dir.c_str(), static_cast<int>(kLockLimit.count()));
    std::abort();
  }
  const std::string done = dir + "/done";
  struct stat st {};
  // Checked under the lock: a process that waited while another generated finds the new marker
  // here and returns without doing the work again. A marker of 86400 s or more counts as stale.
  if (::stat(done.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime < 24 * 3600) return dir;
  std::ofstream(dir + "/ext.cnf") << kExtensions;
  std::ofstream(dir + "/make.sh") << kScript;
  const std::string make = "timeout " + std::to_string(kMakeSeconds) + " sh ./make.sh </dev/null";
  // The chain of && touches the marker only after the script has succeeded, so an aborted run is
  // repeated next time. The serial files go first, and the script's -CAcreateserial makes new
  // ones. A timeout gives a nonzero status and ends in the same branch as a failed command.
  if (runShell("cd '" + dir + "' && rm -f *.srl && " + make + " && touch done") != 0) {
    // The script sends its standard error to openssl.log, so the cause of a failure has to be read
    // from there.
    std::fprintf(stderr, "fixture generation failed (or took over %d s):\n%s\n", kMakeSeconds,
                 readWholeFile(dir + "/openssl.log").value.c_str());
    std::abort();
  }
  return dir;
}

}  // namespace

int runShell(const std::string& command) {
  const int status = std::system(command.c_str());
  // std::system returns a wait status, not an exit code. A shell ended by a signal, or one that
  // could not be started, gives -1, which a caller comparing with 0 sees as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string& fixtureDir() {
  // A function-local static is initialized once even when several threads arrive together; the
  // file lock does the same job between processes.
  static const std::string dir = makeFixtures();
  return dir;
}

std::string fixturePath(const std::string& name) { return fixtureDir() + "/" + name; }

std::string fixture(const std::string& name) { return readFile(fixturePath(name)); }

}  // namespace qm::test
