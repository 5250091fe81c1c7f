// The Windows file and process services against the real system (run under wine on Linux): the
// lock against a second process, replacement while a reader holds the file, owner-only access
// read back from the access-control list, file types, sizes and listings with UTF-8 names,
// argument round trips through a real child, the job object that ends a stopped parent's
// children, and the system's root certificates that HTTPS connections without a pin trust.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <wincrypt.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "modes_kept.h"
#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/http_internal.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace platform {
namespace {

// Comes from a macro that the build has to define. The tests start this program and also expect
// its path, unchanged, at the head of runProcess's error texts.
const std::string kHelper = PLATFORM_HELPER;

// Converts in two calls: the first only measures, the second fills a buffer of that size. The
// length is passed explicitly, so no terminating zero is counted in. For an empty string the
// system reports 0 and the result is empty.
std::wstring wide(const std::string& utf8) {
  int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

// directory_iterator gives no fixed order, so a caller that expects more than one name has to sort
// first. string() goes through the narrow code page and not UTF-8, which is enough for plain ASCII
// names.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(WindowsTest, LockIsRefusedToASecondProcess) {
  tempDir dir;
  const std::string path = dir.file("service.lock");
  {
    auto held = lockFileExclusive(path);
    ASSERT_TRUE(held) << held.error().text();
    // The first lock is still alive here, so the refusal also has to work inside one process and
    // not only between two.
    auto again = lockFileExclusive(path);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "lock " + path + ": already locked by another holder");
    auto other = runProcess(kHelper, {"lock", path}, processOptions{});
    ASSERT_FALSE(other);
    // The helper answers 3 only when its own error ends in "already locked by another holder"; any
    // other failure gives 1. Status 3 therefore shows that the child met the held lock and did not
    // fail for some other reason, such as a wrong path.
    EXPECT_EQ(other.error().text(), kHelper + " exited with status 3");
  }
  // Released with the object: another process gets it.
  auto other = runProcess(kHelper, {"lock", path}, processOptions{});
  EXPECT_TRUE(other) << other.error().text();
}

TEST(WindowsTest, ReplaceWhileAReaderHoldsTheFile) {
  tempDir dir;
  const std::string path = dir.file("state.json");
  ASSERT_TRUE(atomicBytes(path, "old"));

  // A reader that allows deletion (as every open of ours does) and holds the file while the
  // replacement starts: the replacement goes through (at once where the system allows it, else
  // as soon as the reader lets go) and the reader reads the whole old version.
  HANDLE reader = ::CreateFileW(wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Written by the thread below and read only after join(), so it needs no lock.
  std::string seen;
  std::thread reading([&] {
    // The pause leaves the main thread time to begin atomicBytes while this handle is still open.
    // The read comes after it, so it shows which version an already open handle sees.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char buffer[16] = {};
    DWORD read = 0;
    if (::ReadFile(reader, buffer, sizeof(buffer), &read, nullptr)) seen.assign(buffer, read);
    ::CloseHandle(reader);
  });
  status replaced = atomicBytes(path, "new");
  // Joined before the checks: `seen` is complete only then, and a std::thread destroyed while
  // still joinable ends the whole process.
  reading.join();
  EXPECT_TRUE(replaced) << replaced.error().text();
  EXPECT_EQ(seen, "old");
  EXPECT_EQ(*readFile(path), "new");

  // A reader that keeps the file longer and does not allow deletion (the C runtime's fopen)
  // makes the replacement fail cleanly: the file keeps its content and no temporary file stays
  // behind.
  HANDLE strict = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(strict, INVALID_HANDLE_VALUE);
  // The strict handle is closed only after this call returns, so waiting or trying again inside
  // the call cannot help and it has to come back with an error.
  status refused = atomicBytes(path, "newer");
  ::CloseHandle(strict);
  ASSERT_FALSE(refused);
  // The message names the temporary file in the same folder, which shows that the failure came at
  // the rename and not while writing the new content.
  EXPECT_TRUE(refused.error().text().starts_with("rename " + dir.file(".identity-")))
      << refused.error().text();
  EXPECT_EQ(*readFile(path), "new");
  // Compares the whole listing, so a leftover file of whatever name would fail the check.
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"});
}

// The allowed entries of `path`'s access-control list, and whether it is protected from
// inheritance.
struct aclView {
  // When set, entries that the parent folder hands down do not apply to this path.
  bool is_protected = false;
  // Each SID as a copy of its raw bytes, in list order and with duplicates kept, so two can be
  // compared with == after the descriptor is freed.
  std::vector<std::vector<unsigned char>> sids;
};

// `acl` points into `descriptor`, which the system allocates and which is freed once at the end;
// everything the view keeps is copied out before that.
aclView readAcl(const std::string& path) {
  aclView view;
  std::wstring name = wide(path);
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile in
  // a function that returns one.
  EXPECT_EQ(::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &acl, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    view.is_protected = (control & SE_DACL_PROTECTED) != 0;
  }
  // A null list means that the file has no restrictions at all. It yields no SIDs, so a caller
  // that expects exactly one entry fails instead of taking the file for owner-only.
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(acl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The cast above fits only this type of entry, so others are skipped before SidStart is read.
    // A deny entry would not show up in the view.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // SidStart is just the first word of the SID, which runs on past the declared struct;
    // GetLengthSid finds the real length.
    PSID sid = &allowed->SidStart;
    auto* bytes = static_cast<unsigned char*>(sid);
    view.sids.emplace_back(bytes, bytes + ::GetLengthSid(sid));
  }
  ::LocalFree(descriptor);
  return view;
}

// The first GetTokenInformation call has no buffer and is expected to fail; it only reports the
// size needed. The SID in the result points into `buffer`, so its bytes are copied into the
// returned vector.
std::vector<unsigned char> currentUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
  ::CloseHandle(token);
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  auto* bytes = static_cast<unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

TEST(WindowsTest, OwnerOnlyFilesAndFoldersReadBackFromTheAcl) {
  tempDir dir;
  const std::string folder = dir.file("state");
  // Creates `state` and `sub` in one call; the table below checks both, so the mode has to reach
  // the parent folder as well as the last one.
  ASSERT_TRUE(makeDirectories(folder + "/sub", 0700));
  const std::string key = folder + "/transport.key";
  ASSERT_TRUE(createExclusive(key, "secret", 0600));
  const std::string state = folder + "/state.json";
  ASSERT_TRUE(atomicBytes(state, "{}"));
  // Stays held to the end of the test. It is declared after `dir` and so destroyed before it,
  // which closes the lock before the folder is removed.
  auto lock = lockFileExclusive(folder + "/service.lock");
  ASSERT_TRUE(lock);
  // A file that someone else creates in the folder inherits the owner-only entry.
  HANDLE plain = ::CreateFileW(wide(folder + "/plain").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(plain, INVALID_HANDLE_VALUE);
  ::CloseHandle(plain);

  // Placed after the files are made, so under wine the creating calls are still tested and only
  // the reading back is left out.
  if (!modesKept()) {
    GTEST_SKIP() << "wine keeps no access-control lists (it reports one made from the Unix mode)";
  }
  const std::vector<unsigned char> user = currentUser();
  struct testCase {
    std::string path;
    uint32_t mode;
    bool is_protected;
  };
  // `plain` was made by a bare CreateFileW, so its entry comes from the folder: it shows the
  // folder's 0700 and not 0600, and it is not protected from inheritance.
  const testCase cases[] = {
      {folder, 0700, true},
      {folder + "/sub", 0700, true},
      {key, 0600, true},
      {state, 0600, true},
      {folder + "/service.lock", 0600, true},
      {folder + "/plain", 0700, false},
  };
  for (const testCase& c : cases) {
    auto mode = fileMode(c.path);
    ASSERT_TRUE(mode) << mode.error().text();
    EXPECT_EQ(*mode, c.mode) << c.path;
    aclView acl = readAcl(c.path);
    EXPECT_EQ(acl.is_protected, c.is_protected) << c.path;
    // Fatal, because the next line reads sids[0].
    ASSERT_EQ(acl.sids.size(), 1u) << c.path;
    EXPECT_EQ(acl.sids[0], user) << c.path;
  }

  // Wider modes give the group's and everyone's entries, and back.
  ASSERT_TRUE(setMode(key, 0644));
  EXPECT_EQ(*fileMode(key), 0644u);
  EXPECT_EQ(readAcl(key).sids.size(), 2u);
  ASSERT_TRUE(setMode(key, 0600));
  EXPECT_EQ(*fileMode(key), 0600u);
  ASSERT_TRUE(setMode(folder, 0750));
  // 0750 gives rights to the group and none to others, so the two must be read back separately.
  EXPECT_EQ(*fileMode(folder), 0750u);

  auto missing = setMode(dir.file("absent"), 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
}

TEST(WindowsTest, StatPathAndListFolderSpeakUtf8) {
  tempDir dir;
  const std::string name = "Φωτο.txt";
  ASSERT_TRUE(createExclusive(dir.file(name), "12345", 0600));
  ASSERT_TRUE(makeDirectories(dir.file("a"), 0700));
  // Nothing here is a link, so both values of `follow` must give the same answers.
  for (bool follow : {false, true}) {
    auto file = statPath(dir.file(name), follow);
    ASSERT_TRUE(file) << file.error().text();
    EXPECT_EQ(file->type, fileType::kRegular);
    EXPECT_EQ(file->size, 5);
    // 1600000000 seconds in nanoseconds, computed in 64 bits because the product does not fit in
    // 32. The bound also catches a wrong unit: the system's own count of 100 ns steps since 1601
    // is only about 1.3e17 today, well below 1.6e18.
    EXPECT_GT(file->modified_ns, int64_t{1600000000} * 1000000000);  // after 2020
    EXPECT_EQ(statPath(dir.file("a"), follow)->type, fileType::kDirectory);
    // An absent path is a successful answer of type kMissing here, while listFolder below returns
    // an error for one.
    EXPECT_EQ(statPath(dir.file("absent"), follow)->type, fileType::kMissing);
  }
  auto names = listFolder(dir.path());
  ASSERT_TRUE(names) << names.error().text();
  // The order is part of the check: "a" (0x61) comes before the first byte of the Greek name
  // (0xCE).
  EXPECT_EQ(*names, (std::vector<std::string>{"a", name}));
  EXPECT_FALSE(listFolder(dir.file("absent")));
}

TEST(WindowsTest, ArgumentsReachTheChildUnchanged) {
  tempDir dir;
  const std::string out = dir.file("args.txt");
  // In a Windows command line a backslash is literal unless a run of them leads up to a quote.
  // "C:\my dir\" needs quotes for its space, so its last backslash must be doubled or it would
  // escape the closing quote. The empty argument vanishes unless it is quoted.
  const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "say \"hi\"",
      "C:\\dir\\",
      "C:\\my dir\\",
      "a\\\\\"b",
      "\\\\server\\share",
      "tab\tand\nline",
      "\"",
      "\\",
      "caf\xc3\xa9 \xe2\x82\xac",
      "%PATH%",
      "^&|<>",
  };
  std::vector<std::string> call{"args", out};
  call.insert(call.end(), args.begin(), args.end());
  status ran = runProcess(kHelper, call, processOptions{});
  ASSERT_TRUE(ran) << ran.error().text();
  auto written = readFile(out);
  ASSERT_TRUE(written);
  std::vector<std::string> received;
  std::string_view rest = *written;
  // The helper ends each argument with a line feed, and this loop relies on that. Hex holds no
  // line feed, so "tab\tand\nline" stays on one line, and the empty argument arrives as an empty
  // line that must decode to "".
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    auto decoded = hexDecode(rest.substr(0, end));
    ASSERT_TRUE(decoded);
    received.push_back(*decoded);
    rest.remove_prefix(end + 1);
  }
  EXPECT_EQ(received, args);
}

TEST(WindowsTest, RunProcessStatusAndTimeLimit) {
  tempDir dir;
  // Two arguments get past the helper's count check, so status 2 comes from the unknown command.
  auto wrong = runProcess(kHelper, {"unknown", "x"}, processOptions{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), kHelper + " exited with status 2");

  processOptions quick;
  quick.time_limit = std::chrono::milliseconds(1500);
  auto started = std::chrono::steady_clock::now();
  auto slow = runProcess(kHelper, {"sleep", dir.file("pid")}, quick);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), errorKind::kTimeout);
  // The helper sleeps for 60 s, so returning within 20 s shows that the 1.5 s limit cut the wait
  // short; the rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  auto absent = runProcess("no-such-program-here", {}, processOptions{});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(),
            "start no-such-program-here: exec: \"no-such-program-here\": executable file not "
            "found in %PATH%");
}

TEST(WindowsTest, AStoppedParentLeavesNoChildBehind) {
  tempDir dir;
  const std::string pid_file = dir.file("pid");
  // The parent (standing for the service) runs a long child through runProcess; it is then
  // stopped from outside as a service stop or Task Manager would.
  std::wstring command_line = wide(windowsCommandLine({kHelper, "run-sleeper", pid_file}));
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION parent = {};
  ASSERT_TRUE(::CreateProcessW(wide(kHelper).c_str(), command_line.data(), nullptr, nullptr, FALSE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &parent));
  ::CloseHandle(parent.hThread);

  std::string pid_text;
  // Waits up to 200 times 100 ms, about 20 s, for the grandchild to report its process id.
  for (int i = 0; i < 200 && pid_text.empty(); ++i) {
    auto text = readFile(pid_file);
    if (text) {
      pid_text = *text;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_FALSE(pid_text.empty()) << "the child never started";
  // Opened while the child still runs: an open handle keeps the process object, so the waits below
  // cannot end up on another process that was given the same id.
  HANDLE child = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid_text)));
  ASSERT_NE(child, nullptr);
  // A wait of 0 ms only asks: WAIT_TIMEOUT means that the child is still running, without which
  // the last check would prove nothing.
  EXPECT_EQ(::WaitForSingleObject(child, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // TerminateProcess gives the parent no chance to clean up, so the child's end cannot come from
  // the parent's own code. The child's 60 s sleep and the parent's 120 s limit are both far longer
  // than the 10 s waits.
  ASSERT_TRUE(::TerminateProcess(parent.hProcess, 1));
  EXPECT_EQ(::WaitForSingleObject(parent.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(::WaitForSingleObject(child, 10000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the child outlived its stopped parent";
  ::CloseHandle(child);
  ::CloseHandle(parent.hProcess);
}

TEST(WindowsTest, UnpinnedConnectionsTrustTheSystemRootStore) {
  auto der = [](const unsigned char* bytes, size_t size) {
    return std::string(reinterpret_cast<const char*>(bytes), size);
  };
  // Sets of DER bytes, so that neither the order of the certificates nor a duplicate in a store
  // affects the comparison.
  std::set<std::string> system_roots;
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(roots, nullptr);
  PCCERT_CONTEXT cert = nullptr;
  // Each call frees the context passed in, and the loop ends on null, so no certificate is left to
  // free.
  while ((cert = ::CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    system_roots.insert(der(cert->pbCertEncoded, cert->cbCertEncoded));
  }
  ::CertCloseStore(roots, 0);
  // Without this, two empty sets would compare equal and the test would pass without checking a
  // certificate.
  ASSERT_FALSE(system_roots.empty()) << "the system's root store is empty";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  http::internal::useSystemRoots(ctx);
  std::set<std::string> trusted;
  // The list and the certificates in it still belong to `ctx`, so their bytes are copied into
  // `trusted` before SSL_CTX_free.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* x509 = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    unsigned char* bytes = nullptr;
    // An object that is not a certificate gives null and is skipped through the -1. With `bytes`
    // null, i2d_X509 allocates the buffer itself, and OPENSSL_free below releases it.
    int size = x509 == nullptr ? -1 : i2d_X509(x509, &bytes);
    if (size <= 0) continue;
    trusted.insert(der(bytes, static_cast<size_t>(size)));
    OPENSSL_free(bytes);
  }
  SSL_CTX_free(ctx);
  // Equality works both ways: no system root may be missing and no other root may be added.
  EXPECT_EQ(trusted, system_roots);
}

}  // namespace
}  // namespace platform
