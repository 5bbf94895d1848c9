// Windows processes: kernel32 processes in kill-on-close jobs, the named mutex of the single
// instance, ShellExecuteExW for elevation, the system's console programs in the OEM code page.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <sddl.h>

#include <algorithm>
#include <mutex>

#include "platform/handle_windows.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/logsink.h"
#include "util/strings.h"

namespace vesk {
namespace fs = std::filesystem;

namespace {

// The system search path: each PATH folder in order, trying the PATHEXT endings when the
// name has none. The current folder is not searched, so a planted copy is never run.
fs::path lookPath(const fs::path& program) {
  if (program.has_parent_path()) return program;
  std::vector<std::wstring> exts{L""};
  if (!program.has_extension()) {
    std::wstring pathext = envWide(L"PATHEXT");
    if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
    exts.clear();
    size_t start = 0;
    while (start <= pathext.size()) {
      const size_t end = std::min(pathext.find(L';', start), pathext.size());
      if (end > start) exts.push_back(pathext.substr(start, end - start));
      start = end + 1;
    }
  }
  const std::wstring path = envWide(L"PATH");
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(L';', start), path.size());
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    for (const auto& ext : exts) {
      fs::path candidate = fs::path(dir) / program;
      candidate += ext;
      if (isFile(candidate)) return candidate;
    }
  }
  return {};
}

// The console programs of the system write in the OEM code page; everything else in UTF-8.
bool isSystemProgram(const fs::path& exe) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  const std::wstring windows = std::wstring(dir, n) + L"\\";
  const std::wstring full = exe.wstring();
  return full.size() > windows.size() && CompareStringOrdinal(full.c_str(), static_cast<int>(windows.size()),
                                                             windows.c_str(), static_cast<int>(windows.size()),
                                                             TRUE) == CSTR_EQUAL;
}

std::string oemToUtf8(const std::string& text) {
  if (text.empty()) return text;
  const int n = MultiByteToWideChar(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return fromWide(wide);
}

// A job that ends its processes when its last handle closes, that is when this process ends,
// however it ends.
Handle killOnCloseJob() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) job.reset();
  return job;
}

// The attribute list that limits inheritance to the given handles.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::mutex gLockMu;
Handle gInstanceMutex;

}  // namespace

fs::path currentExePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
}

int64_t currentPid() { return GetCurrentProcessId(); }

bool acquireInstanceLock(const fs::path&) {
  std::lock_guard lock(gLockMu);
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\VESKLauncher15");
  if (!h) return true;  // runs without the lock
  const bool exists = GetLastError() == ERROR_ALREADY_EXISTS;
  gInstanceMutex = Handle(h);
  return !exists;
}

void releaseInstanceLock() {
  std::lock_guard lock(gLockMu);
  gInstanceMutex.reset();
}

struct ChildProcess::Impl {
  Handle process;
  DWORD pid = 0;
  Handle out;
  Handle job;  // with endWithParent: closing it ends the child
};

ChildProcess::~ChildProcess() { delete impl_; }

int64_t ChildProcess::pid() const { return impl_ ? impl_->pid : 0; }

std::string ChildProcess::readSome() {
  if (!impl_ || !impl_->out) return {};
  char buf[4096];
  DWORD n = 0;
  if (ReadFile(impl_->out.get(), buf, sizeof buf, &n, nullptr) && n > 0) return std::string(buf, n);
  impl_->out.reset();  // broken pipe: every writer has closed its end
  return {};
}

std::optional<int> ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!impl_ || !impl_->process) return std::nullopt;
  DWORD ms = INFINITE;
  if (limit) ms = static_cast<DWORD>(std::clamp<int64_t>(limit->count(), 0, INFINITE - 1));
  if (WaitForSingleObject(impl_->process.get(), ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return -1;
  return static_cast<int>(code);
}

void ChildProcess::kill() {
  // The open handle keeps the id from being reused, so this never hits another process.
  if (impl_ && impl_->process) TerminateProcess(impl_->process.get(), 1);
}

void ChildProcess::terminate() {
  if (!impl_ || !impl_->process) return;
  // A console Ctrl-Break, which the routing core's `run` takes as a stop, reaches only processes
  // on the sender's console: attach to the child's own console for the moment of sending. The
  // child is the root of its own process group, so nothing else on that console receives it.
  // The console is the process's, hence one sender at a time.
  static std::mutex consoleUse;
  std::lock_guard lock(consoleUse);
  const DWORD pid = static_cast<DWORD>(impl_->pid);
  if (!AttachConsole(pid) && GetLastError() == ERROR_ACCESS_DENIED) {
    // Already on a console (a console program, such as a test, not the launcher): leave it.
    FreeConsole();
    AttachConsole(pid);
  }
  const bool sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid);
  FreeConsole();
  if (!sent) kill();  // no console to ask through (not a console program): end it at once
}

Result<ChildProcess> startProcess(const fs::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  const fs::path exe = lookPath(program);
  if (exe.empty()) return fail(pathToUtf8(program) + ": executable file not found in %PATH%");
  std::vector<std::string> argv{pathToUtf8(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmdline = toWide(joinCommandLine(argv));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  Handle readEnd, writeEnd;
  if (options.captureOutput) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return fail(systemErrorText(GetLastError()));
    readEnd = Handle(r);
    writeEnd = Handle(w);
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  } else {
    writeEnd = Handle(
        CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  }
  if (!nulIn || !writeEnd) return fail(systemErrorText(GetLastError()));

  // The child inherits its standard handles and nothing else: without the list it would take
  // every inheritable handle of this process (another start's pipe, a file that another thread
  // is writing and about to rename) and hold it for as long as it runs.
  HandleList inherited({nulIn.get(), writeEnd.get()});
  if (!inherited.get()) return fail(systemErrorText(GetLastError()));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.get();
  si.StartupInfo.hStdOutput = writeEnd.get();
  si.StartupInfo.hStdError = writeEnd.get();
  si.lpAttributeList = inherited.get();
  // Its own process group, so that a Ctrl-Break for it (terminate) reaches it alone.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
  if (options.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  Handle job;
  if (options.endWithParent) {
    job = killOnCloseJob();
    flags |= CREATE_SUSPENDED;  // in the job before it runs a single instruction
  }
  const std::wstring dir = options.workDir.wstring();
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi)) {
    return fail(pathToUtf8(exe) + ": " + systemErrorText(GetLastError()));
  }
  if (options.endWithParent) {
    // Without the job (a system that refuses nested jobs) the child still runs and is still
    // ended by its owner; it only loses the guarantee for the owner's sudden death.
    if (!job || !AssignProcessToJobObject(job.get(), pi.hProcess)) {
      sinkf("{}: процесс запущен без задания Windows: {}", pathToUtf8(exe.filename()),
           systemErrorText(GetLastError()));
      job.reset();
    }
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  ChildProcess child;
  child.impl_ = new ChildProcess::Impl;
  child.impl_->process = Handle(pi.hProcess);
  child.impl_->pid = pi.dwProcessId;
  child.impl_->out = std::move(readEnd);
  child.impl_->job = std::move(job);
  return child;
}

Result<RunOutput> runHidden(const fs::path& program, const std::vector<std::string>& args) {
  ChildProcess child = VESK_TRY(startProcess(program, args));
  RunOutput out;
  out.output = child.readAll();
  out.exitCode = child.wait().value_or(-1);
  if (isSystemProgram(lookPath(program))) out.output = oemToUtf8(out.output);
  return out;
}

Result<int64_t> runElevated(const fs::path& program, const std::string& params, const fs::path& folder) {
  const std::wstring file = program.wstring();
  const std::wstring parameters = toWide(params);
  const std::wstring directory = folder.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = 0x140;  // SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = SW_HIDE;
  if (!ShellExecuteExW(&info)) {
    const DWORD err = GetLastError();
    if (err == ERROR_CANCELLED) return fail("запуск с правами администратора отменён");
    return fail(systemErrorText(err));
  }
  if (!info.hProcess) return fail("не удалось получить процесс");
  const DWORD pid = GetProcessId(info.hProcess);
  CloseHandle(info.hProcess);
  return static_cast<int64_t>(pid);
}

bool processAlive(int64_t pid) {
  if (pid <= 0) return false;
  Handle h(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (h) return WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
  const auto list = listProcesses();
  return std::any_of(list.begin(), list.end(), [pid](const procInfo& p) { return p.PID == pid; });
}

std::vector<procInfo> listProcesses() {
  std::vector<procInfo> list;
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snap.get(), &entry)) return list;
  do {
    list.push_back({static_cast<int64_t>(entry.th32ProcessID), fromWide(entry.szExeFile)});
  } while (Process32NextW(snap.get(), &entry));
  return list;
}

void killProcess(int64_t pid) {
  if (pid <= 0) return;
  Handle h(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (h) TerminateProcess(h.get(), 1);
}

std::string processUser(int64_t pid) {
  const Handle process(pid > 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)) : nullptr);
  HANDLE raw = nullptr;
  if (!process || !OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) return {};
  const Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::string sid = fromWide(text);
  LocalFree(text);
  return sid;
}

fs::path processImage(int64_t pid) {
  const Handle process(pid > 0 ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)) : nullptr);
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!process || !QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return {};
  path.resize(size);
  return path;
}

std::string processName(int64_t pid) {
  if (pid <= 0) return {};
  for (auto& p : listProcesses())
    if (p.PID == pid) return std::move(p.Name);
  return {};
}

Result<> runPowerShell(const std::string& script) {
  auto run = runHidden("powershell.exe",
                       {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script});
  std::string err;
  std::string output;
  if (!run) {
    err = run.error().text;
  } else if (run->exitCode != 0) {
    err = "exit status " + std::to_string(run->exitCode);
    output = trimSpace(run->output);
  } else {
    return {};
  }
  sinkf("powershell: {}: {}", err, output);
  return fail(err);
}

}  // namespace vesk
