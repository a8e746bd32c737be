/*
 * Keeps a second process off the same files with a non-blocking exclusive flock and tells the
 * loser who won. The open descriptor carries the lock: acquire() hands it to the object it
 * returns, and the destructor closes it. The file's text is information only: write() replaces it
 * under the lock, a refused acquire() reads it into `holder`, and processOf() takes the number out
 * again.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "base/io.h"

namespace dd::app {
namespace {

// How a holder's words begin: the process number follows.
constexpr std::string_view kProcess = "process ";

// The size check comes before the append, so the text ends at 4096 + 512 = 4608 bytes at most.
std::string readAll(int fd) {
  std::string text;
  char buffer[512];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > 4096) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// A runtime folder someone else owns, or a link to one, would let that someone hold our lock.
bool isOwnFolder(const std::filesystem::path& folder) {
  struct stat info {};
  return folder.is_absolute() && ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::getuid();
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquireInFolder(
    const std::filesystem::path& folder, const std::string& name,
    const std::filesystem::path& runtimeFolder, std::string& holder,
    std::filesystem::path& fallback) {
  fallback.clear();
  std::unique_ptr<InstanceLock> lock = acquire(folder / name, holder);
  // A filled `holder` means the lock is taken, not unavailable; falling back then could give two
  // processes a lock each.
  if (lock || !holder.empty() || runtimeFolder.empty() || !isOwnFolder(runtimeFolder)) {
    return lock;
  }
  // Named after the folder's resolved path, so that every spelling of it meets on one lock.
  std::error_code unresolved;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, unresolved);
  if (unresolved) resolved = std::filesystem::absolute(folder).lexically_normal();
  const std::filesystem::path file =
      runtimeFolder / ("dedodurur-" + base::sha256Hex(resolved.string()) + ".lock");
  lock = acquire(file, holder);
  if (lock) fallback = file;
  return lock;
}

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::filesystem::path& file,
                                                    std::string& holder) {
  holder.clear();
  dd::base::createPrivateFolders(file.parent_path());
  // No O_TRUNC, because the file may belong to a live holder whose words must survive this
  // attempt. O_CLOEXEC keeps a program started by exec from inheriting the descriptor and, with
  // it, the lock.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    holder = readAll(fd);
    if (holder.empty()) holder = "a process that has not said which";
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock(fd));
  lock->write(std::string(kProcess) + std::to_string(::getpid()));
  return lock;
}

InstanceLock::~InstanceLock() { ::close(fd_); }

void InstanceLock::describe(const std::string& address) {
  write(std::string(kProcess) + std::to_string(::getpid()) + ", at " + address);
}

std::optional<long> InstanceLock::processOf(std::string_view holder) {
  if (!holder.starts_with(kProcess)) return std::nullopt;
  holder.remove_prefix(kProcess.size());
  const std::string_view digits = holder.substr(0, holder.find_first_not_of("0123456789"));
  // "process 4321, at ..." leaves "4321" here. Nine digits fit even a 32-bit long, so stol cannot
  // throw.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  return std::stol(std::string(digits));
}

void InstanceLock::write(const std::string& text) {
  const std::string line = text + "\n";
  if (::ftruncate(fd_, 0) != 0) return;
  // A holder that cannot say who it is still holds the lock; the second program says so.
  (void)dd::base::writeAllAt(fd_, line, 0);
}

}  // namespace dd::app
