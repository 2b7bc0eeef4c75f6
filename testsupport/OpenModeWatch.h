// The mode each file of a folder has at the moment it is opened, also a file that the open
// creates. fanotify's permission event holds the opener until it is answered, so nothing
// can be written to a new file before its mode is seen here. Needs CAP_SYS_ADMIN (the tests
// run as root); a test skips where Start() says it cannot watch.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class OpenModeWatch {
  public:
    struct Open {
        std::string name;  // without the folder
        mode_t mode;       // permission bits
    };

    explicit OpenModeWatch(std::string folder) : folder_(std::move(folder)) {}
    ~OpenModeWatch() { Stop(); }
    OpenModeWatch(const OpenModeWatch&) = delete;
    OpenModeWatch& operator=(const OpenModeWatch&) = delete;

    // "" or why the folder cannot be watched.
    std::string Start() {
        fd_ =
            fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fd_ < 0) return std::string("fanotify_init: ") + strerror(errno);
        if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder_.c_str()) !=
            0) {
            const std::string error = std::string("fanotify_mark: ") + strerror(errno);
            close(fd_);
            fd_ = -1;
            return error;
        }
        thread_ = std::thread([this] { Answer(); });
        return "";
    }

    // Ends the watch and gives the opens seen, in order.
    std::vector<Open> Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        // Closing the group lets any open still waiting go on.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        std::lock_guard lock(mutex_);
        return opens_;
    }

  private:
    void Answer() {
        alignas(fanotify_event_metadata) char buffer[8192];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) continue;
            auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                struct stat st {};
                const bool statted = fstat(event->fd, &st) == 0;
                char target[4096];
                const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
                const ssize_t length = readlink(link.c_str(), target, sizeof target);
                const fanotify_response response{event->fd, FAN_ALLOW};
                (void)!write(fd_, &response, sizeof response);
                close(event->fd);
                if (!statted || length <= 0) continue;
                std::string path(target, static_cast<size_t>(length));
                std::lock_guard lock(mutex_);
                opens_.push_back({path.substr(path.rfind('/') + 1), st.st_mode & 07777});
            }
        }
    }

    std::string folder_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Open> opens_;
};

// The modes the durable-write layer's temporary files (".<name>.<random>.tmp") among
// `opens` had when they were opened.
inline std::vector<mode_t> TempFileModes(const std::vector<OpenModeWatch::Open>& opens) {
    std::vector<mode_t> modes;
    for (const auto& open : opens) {
        if (open.name.starts_with(".") && open.name.ends_with(".tmp")) modes.push_back(open.mode);
    }
    return modes;
}
