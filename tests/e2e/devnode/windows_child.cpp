/*
 * Starts a Windows process with its standard streams redirected, collects its output and reports
 * how it ended. Two reader threads drain stdout and stderr into string buffers guarded by one
 * mutex, and a condition variable wakes callers waiting for a line or for the end of output. The
 * process runs in a job object, so killing it also ends the descendants in that job. A caller
 * starts a child, may take lines from it, then waits for its status and the remaining text;
 * destruction kills whatever still runs.
 */
#include "windows_child.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/process.h"

namespace devnode::testing {
namespace {

std::wstring wide(const std::string& utf8) {
  // MultiByteToWideChar fails on a zero length, so empty text is answered here. With an explicit
  // length, the size measured below counts no terminator.
  if (utf8.empty()) return {};
  int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

platform::error lastError(const std::string& what) {
  return platform::error(what + ": error " + std::to_string(::GetLastError()));
}

// Closes the handles it holds when it goes away.
struct handles {
  std::vector<HANDLE> list;
  ~handles() {
    for (HANDLE h : list) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
  }
};

}  // namespace

platform::result<std::unique_ptr<windowsChild>> windowsChild::start(
    const std::vector<std::string>& argv, const std::optional<std::string>& input) {
  handles owned;
  SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  HANDLE in_read = nullptr, in_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 1 << 16) ||
      !::CreatePipe(&err_read, &err_write, &inheritable, 1 << 16)) {
    return lastError("pipe");
  }
  // The parent's copies of the child's ends must close when start returns: while a write end stays
  // open here, the readers never see the end of output.
  owned.list = {out_write, err_write};
  if (input) {
    // The requested buffer exceeds the input, so that the single write further down need not wait
    // for the child to read.
    if (!::CreatePipe(&in_read, &in_write, &inheritable,
                      static_cast<DWORD>(input->size() + 4096))) {
      return lastError("pipe");
    }
    ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  } else {
    in_read = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  owned.list.push_back(in_read);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

  std::unique_ptr<windowsChild> child(new windowsChild());
  child->job_ = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  // Closing the last handle to the job kills its processes, so the child does not outlive a parent
  // that crashes.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(child->job_, JobObjectExtendedLimitInformation, &limits,
                            sizeof(limits));

  // Only the three standard handles are inherited, so that children started at the same time
  // by other threads never hold our pipes open.
  HANDLE inherited[3] = {in_read, out_write, err_write};
  // The first call is expected to fail; it only reports how many bytes the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
      !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
    return lastError("attributes");
  }
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in_read;
  startup.StartupInfo.hStdOutput = out_write;
  startup.StartupInfo.hStdError = err_write;
  startup.lpAttributeList = attributes;
  // CreateProcessW may modify the command line in place, hence a writable string.
  std::wstring command_line = wide(platform::windowsCommandLine(argv));
  PROCESS_INFORMATION created = {};
  // The child starts suspended so that it joins the job before running any code; otherwise it
  // could spawn processes outside the job.
  BOOL started =
      ::CreateProcessW(wide(argv[0]).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                       nullptr, &startup.StartupInfo, &created);
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) {
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    if (in_write != nullptr) ::CloseHandle(in_write);
    return lastError("cannot start " + argv[0]);
  }
  child->process_ = created.hProcess;
  ::AssignProcessToJobObject(child->job_, created.hProcess);
  ::ResumeThread(created.hThread);
  ::CloseHandle(created.hThread);

  // The raw pointer stays valid because the object lives on the heap and its destructor joins both
  // threads. Draining both pipes at once keeps the child from stalling on a full one.
  child->out_reader_ =
      std::thread([c = child.get(), out_read] { c->readInto(out_read, &c->out_, &c->out_done_); });
  child->err_reader_ =
      std::thread([c = child.get(), err_read] { c->readInto(err_read, &c->err_, &c->err_done_); });
  // Closing the write end after the input gives the child end of file on stdin.
  if (input) {
    DWORD written = 0;
    ::WriteFile(in_write, input->data(), static_cast<DWORD>(input->size()), &written, nullptr);
    ::CloseHandle(in_write);
  }
  return child;
}

void windowsChild::readInto(void* pipe, std::string* buffer, bool* done) {
  char chunk[4096];
  DWORD read = 0;
  // ReadFile blocks without the lock held and fails once every write end is closed, which ends the
  // loop.
  while (::ReadFile(pipe, chunk, sizeof(chunk), &read, nullptr) && read > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    buffer->append(chunk, read);
    changed_.notify_all();
  }
  ::CloseHandle(pipe);
  std::lock_guard<std::mutex> lock(mu_);
  *done = true;
  changed_.notify_all();
}

windowsChild::~windowsChild() {
  // Killing first closes the write ends held by the job's processes, which lets the readers finish
  // and the joins return.
  kill();
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
  if (process_ != nullptr) ::CloseHandle(process_);
  if (job_ != nullptr) ::CloseHandle(job_);
}

void windowsChild::kill() {
  // Only a child still running is killed: one that ended by itself keeps its own status.
  if (process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    std::lock_guard<std::mutex> lock(mu_);
    killed_ = true;
  }
  // Runs even if the child has already exited, since descendants may still hold its pipes. Takes
  // effect asynchronously, hence the bounded wait after it.
  if (job_ != nullptr) ::TerminateJobObject(job_, 1);
  if (process_ != nullptr) ::WaitForSingleObject(process_, 10000);
}

// Consumes one line without its newline: "a\nb" yields "a" and leaves "b". An unterminated tail is
// never returned as a line; it stays buffered for wait().
platform::result<std::string> windowsChild::readLine(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  bool ready = changed_.wait_for(
      lock, limit, [this] { return out_.find('\n') != std::string::npos || out_done_; });
  size_t eol = out_.find('\n');
  if (eol != std::string::npos) {
    std::string line = out_.substr(0, eol);
    out_.erase(0, eol + 1);
    return line;
  }
  if (!ready) return platform::error("no line in time; output: " + out_);
  return platform::error("output ended; error output: " + err_);
}

platform::result<windowsChild::ended> windowsChild::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_until(lock, deadline, [this] { return out_done_ && err_done_; })) {
      std::string seen = out_ + err_;
      // kill() may lock the same non-recursive mutex, so it must be released first.
      lock.unlock();
      kill();
      return platform::error("still running after the time limit; output: " + seen);
    }
  }
  // Both waits share one deadline: with a limit of 5000 ms and 4800 spent on output, 200 remain
  // for the exit. A negative rest becomes 0, as the cast to DWORD would turn it into a very long
  // wait.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (::WaitForSingleObject(process_, static_cast<DWORD>(std::max<long long>(left.count(), 0))) !=
      WAIT_OBJECT_0) {
    kill();
    return platform::error("still running after the time limit");
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  std::lock_guard<std::mutex> lock(mu_);
  ended e;
  // A killed child reports -1 instead of the exit code 1 given by TerminateJobObject.
  e.status = killed_ ? -1 : static_cast<int>(code);
  // Holds only what readLine() has not consumed; the buffers are empty afterwards.
  e.out = std::move(out_);
  e.err = std::move(err_);
  out_.clear();
  err_.clear();
  return e;
}

}  // namespace devnode::testing
