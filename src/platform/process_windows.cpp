#include "platform/process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h:
#include <shellapi.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/os_error.h"

namespace platform {
namespace {

// Owns a kernel handle (process, thread, job, file). Thread-compatible.
class ownedHandle {
 public:
  explicit ownedHandle(HANDLE handle) : handle_(handle) {}
  ~ownedHandle() {
    if (isValid()) ::CloseHandle(handle_);
  }
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;

  // Both values must be tested because Win32 calls differ: CreateFileW reports failure as
  // INVALID_HANDLE_VALUE, CreateJobObjectW as null.
  bool isValid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// The attribute list that restricts what a child inherits. Thread-compatible.
class inheritOnly {
 public:
  inheritOnly() = default;
  // The list lives inside storage_, so it is deleted here, before the vector frees its memory.
  // Without a successful initialization there is nothing to delete.
  ~inheritOnly() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }
  inheritOnly(const inheritOnly&) = delete;
  inheritOnly& operator=(const inheritOnly&) = delete;

  // Lets the child inherit `*handle` and nothing else; false with GetLastError() set on failure.
  // `*handle` must outlive the process creation.
  bool init(HANDLE* handle) {
    // The first call is expected to fail: with a null list it only reports the bytes needed for
    // one attribute. The second call then builds the list in storage_, which must not be resized
    // afterwards, since list() points into it.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    // Set before the update, so that the destructor still deletes the list if the update fails.
    initialized_ = true;
    return ::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handle,
                                       sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<char> storage_;
  bool initialized_ = false;
};

// Call this directly after the failing Win32 call: another call in between may replace the
// thread's last error.
error startError(const std::string& program) {
  return osError("start", program, static_cast<int>(::GetLastError()));
}

// Asks for the size first, then reads. The first result counts the terminating null and the second
// does not, so the last resize cuts it off: for "abc" the sizes are 4 and then 3. A variable that
// is unset gives nullopt.
std::optional<std::string> environmentVariable(const wchar_t* name) {
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  size = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(size);
  return fromWide(value);
}

// A directory does not count, so a folder named "tool.exe" is not taken for a program.
bool isFile(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(toWide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Empty entries are dropped, so "a;;b;" gives "a" and "b". The parts are copies, which lets
// callers pass a temporary string.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    size_t semicolon = list.find(';');
    std::string_view part = list.substr(0, semicolon);
    if (!part.empty()) parts.emplace_back(part);
    if (semicolon == std::string_view::npos) break;
    list.remove_prefix(semicolon + 1);
  }
  return parts;
}

// `base` itself when it already ends in an executable extension, else `base` with the first
// extension that names a file.
std::optional<std::string> executableAt(const std::string& base,
                                        const std::vector<std::string>& extensions) {
  // Only the name is lowered here, so `extensions` must already be lower-case; findExecutable sees
  // to that.
  const std::string lower = lowerAscii(base);
  for (const std::string& extension : extensions) {
    // The size test keeps a bare ".exe" from counting as a name with an extension.
    if (lower.size() > extension.size() && lower.ends_with(extension) && isFile(base)) return base;
  }
  // List order decides: with ".com;.exe", "tool" becomes "tool.com" if that file exists, and only
  // otherwise "tool.exe".
  for (const std::string& extension : extensions) {
    if (isFile(base + extension)) return base + extension;
  }
  return std::nullopt;
}

// Windows runs this on a thread of its own. The exit codes follow the shell habit of 128 plus the
// signal number: 130 for an interrupt, 143 for a termination. TRUE means the event was handled, so
// no later handler sees it.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      ::TerminateProcess(::GetCurrentProcess(), 128 + 2);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      ::TerminateProcess(::GetCurrentProcess(), 128 + 15);
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      // Sent to programs running as a service when any user logs off: not a stop request.
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(fromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

// Handlers are called newest first, so this one runs before the default handler and any registered
// earlier.
void endOnStopRequest() {
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void tuneHeapForLargeRequests() {
  // The Windows heap has no settings of this kind.
}

status runProcess(const std::string& program, const std::vector<std::string>& args,
                  const processOptions& options) {
  // A bare name is looked up on the search path, not in the places CreateProcess would try
  // first (this program's folder and the current folder).
  std::string path = program;
  if (program.find_first_of("/\\:") == std::string::npos) {
    auto found = findExecutable(program);
    if (!found) return fail("start " + program + ": " + found.error().text());
    path = *found;
  }
  // The child sees the name the caller gave as its first argument, while the resolved path goes to
  // CreateProcessW separately.
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::wstring command_line = toWide(windowsCommandLine(all));

  // Every process the child starts stays in the job; closing the job's last handle, on every
  // path out of this function, ends whatever is still running in it.
  ownedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.isValid()) return startError(program);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits))) {
    return startError(program);
  }

  // The handle must be inheritable itself, as well as being named in the attribute list, for the
  // child to receive it.
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ownedHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_device.isValid()) return startError(program);
  // The attribute list keeps a pointer to this variable, so it has to stay alive and unchanged
  // until CreateProcessW returns.
  HANDLE inherited = null_device.get();
  inheritOnly attributes;
  if (!attributes.init(&inherited)) return startError(program);

  STARTUPINFOEXW startup = {};
  // The size is that of the extended structure, which goes together with
  // EXTENDED_STARTUPINFO_PRESENT below; otherwise the attribute list would not be read.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited;
  startup.StartupInfo.hStdOutput = inherited;
  startup.StartupInfo.hStdError = inherited;
  startup.lpAttributeList = attributes.list();
  const std::wstring application = toWide(path);
  const std::wstring folder = toWide(options.working_directory);
  PROCESS_INFORMATION created = {};
  // Suspended until it is in the job, so that nothing it starts can escape the job.
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo,
                        &created)) {
    return startError(program);
  }
  ownedHandle process(created.hProcess);
  ownedHandle thread(created.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    // The error is built first because ending the process may change the last error. The child is
    // not in the job here, so closing the job would leave it suspended; it has to be ended
    // directly.
    error e = startError(program);
    ::TerminateProcess(process.get(), 1);
    return e;
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    error e = startError(program);
    ::TerminateJobObject(job.get(), 1);
    return e;
  }

  // A negative limit becomes 0, which checks once without waiting. The top is INFINITE - 1 because
  // INFINITE itself would switch the timeout off.
  const auto limit_ms = std::clamp<long long>(options.time_limit.count(), 0, INFINITE - 1);
  DWORD waited = ::WaitForSingleObject(process.get(), static_cast<DWORD>(limit_ms));
  if (waited != WAIT_OBJECT_0) {
    // Built before the job is ended, while GetLastError() still belongs to the failed wait. The
    // wait after it makes sure the child has really gone when the caller gets the error.
    error e = waited == WAIT_TIMEOUT
                  ? fail(fmt::format("{} timed out after {:g} s", program,
                                     std::chrono::duration<double>(options.time_limit).count()),
                         errorKind::kTimeout)
                  : osError("wait", program, static_cast<int>(::GetLastError()));
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return e;
  }
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) {
    return osError("wait", program, static_cast<int>(::GetLastError()));
  }
  if (exit_code != 0) return fail(fmt::format("{} exited with status {}", program, exit_code));
  return ok();
}

// A name with a slash, backslash or colon is tried only where it points; a bare name is tried in
// each PATH folder in order, and the first match wins.
result<std::string> findExecutable(const std::string& name) {
  auto not_found = [&name] {
    return fail("exec: \"" + name + "\": executable file not found in %PATH%",
                errorKind::kNotFound);
  };
  if (name.empty()) return not_found();
  std::vector<std::string> extensions =
      splitList(lowerAscii(environmentVariable(L"PATHEXT").value_or(".com;.exe;.bat;.cmd")));
  if (name.find_first_of("/\\:") != std::string::npos) {
    if (auto found = executableAt(name, extensions)) return *found;
    return not_found();
  }
  for (std::string folder : splitList(environmentVariable(L"PATH").value_or(""))) {
    // Entries may be quoted ("C:\Program Files\x").
    folder.erase(std::remove(folder.begin(), folder.end(), '"'), folder.end());
    if (folder.empty()) continue;
    if (auto found = executableAt(folder + "\\" + name, extensions)) return *found;
  }
  return not_found();
}

}  // namespace platform
