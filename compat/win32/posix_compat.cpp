// The POSIX calls of compat/win32/include over Win32 and the C runtime.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "dlfcn.h"
#include "posix_extras.h"
#include "spawn.h"
#include "sys/wait.h"
#include "termios.h"

namespace {

// Plain storage: mingw's thread runtime may free a thread_local's storage
// before running its destructor.
thread_local char t_dl_error[512];
// Set by each recorded failure and cleared when dlerror reads it; a later successful dlopen or
// dlsym leaves it as it is.
thread_local bool t_dl_error_set = false;

// Reads GetLastError itself, so it must be called straight after the failing Win32 call, before
// anything else can change that value. Longer messages are cut to the buffer.
void SetDlError(const char *what, const char *name) {
  std::snprintf(t_dl_error, sizeof t_dl_error, "%s %s: error %lu", what, name ? name : "", GetLastError());
  t_dl_error_set = true;
}

// A null path becomes an empty string.
std::string WindowsPath(const char *path) {
  std::string p(path ? path : "");
  for (char &c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// Children started by posix_spawn, by process id, until waited for.
struct Children {
  // Guards by_pid. waitpid releases it while it blocks, so that other threads can still spawn or
  // kill children.
  std::mutex lock;
  std::map<pid_t, HANDLE> by_pid;
};
Children &TheChildren() {
  // Allocated once and never deleted, so it stays usable while static objects are destroyed at
  // exit.
  static auto *children = new Children;
  return *children;
}

// One argument quoted the way the C runtime's command-line parser reads it.
std::string Quote(const std::string &arg) {
  // An empty argument needs quotes, or it would vanish from the command line. Without blanks or
  // quotes, backslashes are literal and the text passes unchanged.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote: n of them become 2n + 1, the last one
    // escaping the quote, so one backslash and a quote come out as three and the quote. Before
    // other characters their number stays the same.
    if (c == '"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes would escape the closing quote, so they are doubled: two at the end
  // become four.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// An inheritable copy of the handle behind descriptor fd, or of a file
// opened with those flags; null on failure.
HANDLE InheritableStdHandle(const posix_spawn_file_actions_t *actions, int slot) {
  HANDLE source = nullptr;
  HANDLE opened = nullptr;
  if (actions && actions->std_path[slot]) {
    std::string path = std::strcmp(actions->std_path[slot], "/dev/null") == 0 ? "NUL" : actions->std_path[slot];
    const bool writing = (actions->std_flags[slot] & (O_WRONLY | O_RDWR)) != 0;
    // Writing creates a missing file, while reading needs an existing one.
    opened = CreateFileA(path.c_str(), writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, writing ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return nullptr;
    source = opened;
  } else {
    const int fd = actions && actions->std_source[slot] >= 0 ? actions->std_source[slot] : slot;
    source = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (source == INVALID_HANDLE_VALUE) return nullptr;
  }
  HANDLE copy = nullptr;
  // TRUE makes only this copy inheritable; the source keeps its own setting. If the call fails,
  // copy is still null.
  DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
  // Only a file opened here is closed; the handle behind a descriptor still belongs to the C
  // runtime.
  if (opened) CloseHandle(opened);
  return copy;
}

bool IsConsole(int fd, DWORD *mode) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  // GetConsoleMode fails for files and pipes, so its success is the test, and it hands the caller
  // the current mode as well.
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, mode);
}

// Programs of this build write and read their standard streams as bytes,
// as on POSIX systems: no "\r\n" for "\n".
const bool kBinaryStandardStreams = [] {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace

extern "C" {

void *dlopen(const char *path, int) {
  std::string p = WindowsPath(path);
  // Checked after the conversion, so a path written with forward slashes counts as having a
  // directory too.
  const bool has_directory = p.find('\\') != std::string::npos;
  HMODULE module = LoadLibraryExA(p.c_str(), nullptr, has_directory ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (!module) SetDlError("cannot load", path);
  return reinterpret_cast<void *>(module);
}

void *dlsym(void *library, const char *name) {
  void *symbol = reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
  if (!symbol) SetDlError("no symbol", name);
  return symbol;
}

int dlclose(void *library) { return FreeLibrary(static_cast<HMODULE>(library)) ? 0 : -1; }

char *dlerror(void) {
  if (!t_dl_error_set) return nullptr;
  t_dl_error_set = false;
  // The text lives in this thread's buffer: the caller must not free it, and the thread's next
  // failure overwrites it.
  return t_dl_error;
}

int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && std::getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

// On Windows, _putenv_s with an empty value removes the variable.
int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

char *mkdtemp(char *tmpl) {
  const size_t len = std::strlen(tmpl);
  if (len < 6 || std::strcmp(tmpl + len - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // The result is ignored because the directory may exist already; a real failure shows up in the
  // _mkdir of the full name.
  if (std::strncmp(tmpl, "/tmp/", 5) == 0) _mkdir("/tmp");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The attempt number is mixed in so that a retry within the same clock tick starts from
    // another value.
    unsigned value = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ (static_cast<unsigned>(attempt) * 2654435761u);
    for (size_t i = len - 6; i < len; ++i) {
      // One base-36 digit per position: a remainder of 0 gives 'a', 30 gives '4'.
      tmpl[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[value % 36];
      value = value / 36 + static_cast<unsigned>(i) * 7919u;
    }
    if (_mkdir(tmpl) == 0) return tmpl;
    // Only a name already taken is worth another attempt; for other errors errno stays as _mkdir
    // set it.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// posix_spawn lets children inherit every inheritable handle. A stray copy of a write end in a
// child would keep the reader from ever seeing end of file.
int pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY | _O_NOINHERIT); }

int sigemptyset(sigset_t *set) {
  *set = 0;
  return 0;
}

int sigaction(int signal_number, const struct sigaction *action, struct sigaction *previous) {
  void (*old)(int) = SIG_DFL;
  if (action) {
    old = signal(signal_number, action->sa_handler);
    if (old == SIG_ERR) old = SIG_DFL;  // a signal the runtime does not raise
  } else {
    // signal() cannot just query, so the handler is swapped for the default and then put back.
    old = signal(signal_number, SIG_DFL);
    if (old != SIG_ERR) signal(signal_number, old);
  }
  if (previous) *previous = {old == SIG_ERR ? SIG_DFL : old, 0, 0};
  return 0;
}

int fork(void) {
  errno = ENOSYS;
  return -1;
}

int kill(int pid, int) {
  Children &children = TheChildren();
  std::lock_guard<std::mutex> guard(children.lock);
  auto found = children.by_pid.find(pid);
  if (found == children.by_pid.end()) {
    errno = ESRCH;
    return -1;
  }
  // The child ends with exit code 128, which waitpid reports as a normal exit, not a signal. Its
  // entry stays until waitpid removes it, and the lock held here keeps the handle from being
  // closed meanwhile.
  return TerminateProcess(found->second, 128) ? 0 : -1;
}

// Must run before the other calls on the structure: addopen and destroy free whatever std_path
// holds.
int posix_spawn_file_actions_init(posix_spawn_file_actions_t *actions) {
  for (int i = 0; i < 3; ++i) {
    actions->std_source[i] = -1;
    actions->std_path[i] = nullptr;
    actions->std_flags[i] = 0;
  }
  return 0;
}

int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *actions) {
  for (char *&path : actions->std_path) {
    std::free(path);
    path = nullptr;
  }
  return 0;
}

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *actions, int fd, int new_fd) {
  // The error is the return value itself, as in the rest of the posix_spawn family; errno is not
  // set.
  if (new_fd < 0 || new_fd > 2) return EINVAL;
  actions->std_source[new_fd] = fd;
  return 0;
}

// Descriptors are not inherited unless handed over (pipe() makes them so).
int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t *, int) { return 0; }

int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *actions, int fd, const char *path, int flags,
                                     int) {
  if (fd < 0 || fd > 2) return EINVAL;
  // A second open for the same slot replaces the first, whose copied path is released here.
  std::free(actions->std_path[fd]);
  actions->std_path[fd] = _strdup(path);
  actions->std_flags[fd] = flags;
  return 0;
}

int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions, const posix_spawnattr_t *,
                char *const argv[], char *const[]) {
  std::string command = Quote(WindowsPath(path));
  // argv[0] is skipped because path already stands as the first word. A null or empty argv gives
  // no arguments.
  for (size_t i = 1; argv && argv[0] && argv[i]; ++i) command += " " + Quote(argv[i]);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE std_handles[3] = {};
  for (int slot = 0; slot < 3; ++slot) std_handles[slot] = InheritableStdHandle(actions, slot);
  startup.hStdInput = std_handles[0];
  startup.hStdOutput = std_handles[1];
  startup.hStdError = std_handles[2];
  PROCESS_INFORMATION process{};
  // No application name: the first word of the command is searched, with
  // ".exe" added when it has no extension.
  const BOOL started =
      CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  // Saved now, since the CloseHandle calls below may change it.
  const DWORD error = GetLastError();
  // The child has inherited its own copies. Keeping these open would hold a pipe's write end in
  // the parent and hide end of file from its reader.
  for (HANDLE h : std_handles) {
    if (h) CloseHandle(h);
  }
  if (!started) return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
  CloseHandle(process.hThread);
  Children &children = TheChildren();
  std::lock_guard<std::mutex> guard(children.lock);
  // The process handle stays open until waitpid, which keeps the exit code readable and the
  // process id from being reused.
  children.by_pid[static_cast<pid_t>(process.dwProcessId)] = process.hProcess;
  if (pid) *pid = static_cast<pid_t>(process.dwProcessId);
  return 0;
}

int posix_spawnp(pid_t *pid, const char *file, const posix_spawn_file_actions_t *actions,
                 const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  return posix_spawn(pid, file, actions, attr, argv, envp);
}

pid_t waitpid(pid_t pid, int *status, int options) {
  Children &children = TheChildren();
  HANDLE process = nullptr;
  {
    std::lock_guard<std::mutex> guard(children.lock);
    auto found = children.by_pid.find(pid);
    if (found == children.by_pid.end()) {
      errno = ECHILD;
      return -1;
    }
    process = found->second;
  }
  // Waits without the lock. With WNOHANG a running child gives 0 at once and stays in the map for
  // a later call.
  if (WaitForSingleObject(process, (options & WNOHANG) ? 0 : INFINITE) != WAIT_OBJECT_0) return 0;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  // Exit code 3 becomes 0x300: the low seven bits are zero, so WIFEXITED holds and WEXITSTATUS
  // gives 3. Only the low byte of the code survives.
  if (status) *status = static_cast<int>((code & 0xff) << 8);
  std::lock_guard<std::mutex> guard(children.lock);
  // A child can be collected once; a later wait for the same id fails with ECHILD.
  children.by_pid.erase(pid);
  CloseHandle(process);
  return pid;
}

int tcgetattr(int fd, struct termios *t) {
  DWORD mode = 0;
  if (!IsConsole(fd, &mode)) {
    errno = ENOTTY;
    return -1;
  }
  *t = termios{};
  // Echo is the only console setting carried over; the other fields stay zero.
  if (mode & ENABLE_ECHO_INPUT) t->c_lflag |= ECHO;
  return 0;
}

int tcsetattr(int fd, int, const struct termios *t) {
  DWORD mode = 0;
  if (!IsConsole(fd, &mode)) {
    errno = ENOTTY;
    return -1;
  }
  // Starts from the console's current mode and changes the echo bit alone, so line input and other
  // settings survive.
  mode = (t->c_lflag & ECHO) ? (mode | ENABLE_ECHO_INPUT) : (mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  return SetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), mode) ? 0 : -1;
}

}  // extern "C"
