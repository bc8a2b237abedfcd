/*
 * Runs one update check from the feed to the start of the installer, on the calling thread but for
 * the wait on the started child. The feed yields an item, whose installer is streamed into a
 * temporary file that gets its final name only after it was verified. The notes are fetched next,
 * and the answer to the prompt decides whether the installer is started, after the file was
 * verified once more. Every transfer goes through fetch_pieces, which holds the rules on https,
 * status and size.
 */
#include "update/update_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "base/file_handle.h"
#include "base/log.h"
#include "base/private_folder.h"
#include "base/spawn_thread.h"
#include "base/utf8.h"
#include "base/version.h"
#include "update/release_notes.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// The view points into `bytes`, which must outlive it.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// ---- Files

// Windows' reserved file name characters and every control character.
bool unfit_for_file_names(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
         std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
}

// The download's own file in the installer folder, made exclusively so that
// nothing planted there is written through; removed again unless it has
// become the installer.
struct PendingFile {
  std::string path;  // the template until the file is made
  UniqueFd fd;
  // True while a file exists under the temporary name, which the destructor must then remove;
  // false when none could be made or once it was renamed.
  bool unnamed;

  // mkostemp writes the chosen name over the template in `path`, and `unnamed` looks at `fd`, so
  // the members must stay declared in this order: they are initialised in the order of
  // declaration.
  explicit PendingFile(std::string path_template)
      : path(std::move(path_template)), fd(::mkostemp(path.data(), O_CLOEXEC)), unnamed(static_cast<bool>(fd)) {}
  // A copy would unlink the same path a second time.
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;
  ~PendingFile() {
    if (unnamed) ::unlink(path.c_str());
  }
};

// Whether the file behind `fd` is the signed installer of `item`. It is
// mapped, not read: an installer may be as large as its cap, and memory
// must not grow with it. The pages are only touched by the signature check,
// once the length and both decodes hold.
bool file_accepted(int fd, const AppcastItem &item, std::string_view public_key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const auto size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is judged as an empty span instead of failing
  // as a mapping error.
  if (size == 0) return installer_accepted({}, item, public_key);
  void *mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return false;
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  // The span points into the mapping, which therefore has to stay until this call has returned.
  const bool accepted = installer_accepted({static_cast<const uint8_t *>(mapped), size}, item, public_key);
  ::munmap(mapped, size);
  return accepted;
}

// Only this user's own regular file, not a link to one.
std::expected<UniqueFd, std::string> open_saved_installer(const fs::path &file) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_NONBLOCK
  // keeps it from hanging on a FIFO without a writer, which the S_ISREG test below then refuses.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno_text(errno));
  struct stat st {};
  // Asking the descriptor rather than the path means that the answers are about the very file that
  // was opened and will be checked.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected("not a file of this user");
  return fd;
}

// Every regular file of the folder but `kept`. Whatever is not a regular
// file (a link above all) is left as it is.
void remove_other_installers(const fs::path &folder, const std::string &kept) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct Closer {
    void operator()(DIR *dir) const { ::closedir(dir); }
  };
  // From here on the listing owns `fd` and closes it with closedir; only when fdopendir fails is
  // it still ours to close. The calls in the loop may use `fd` because the listing is alive
  // throughout.
  const std::unique_ptr<DIR, Closer> listing(::fdopendir(fd));
  if (!listing) {
    ::close(fd);
    return;
  }
  while (const dirent *entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == kept) continue;
    struct stat st {};
    // The name is looked up relative to the opened folder, and a link is examined itself instead
    // of its target. A file that cannot be examined or removed is passed over, since the new
    // installer is already in place.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
}

// A child that is not waited for stays a zombie until the program ends.
void reap_later(pid_t pid) {
  // The pid is captured by value because the thread outlives this call. Without a thread the child
  // simply goes unwaited for; the installer runs all the same.
  std::optional<std::thread> reaper = spawn_thread("", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  // Destroying a std::thread that is neither joined nor detached would end the program.
  if (reaper) reaper->detach();
}

// ---- The check's stages

std::string not_the_installer(uint64_t received, uint64_t length) {
  return "the download isn't the signed installer (" + std::to_string(received) + " bytes, " +
         std::to_string(length) + " expected)";
}

std::expected<fs::path, std::string> download_and_save(const UpdateEnv &env, const AppcastItem &item) {
  const std::optional<fs::path> folder = installer_folder();
  if (!folder) return std::unexpected("saving the installer: no private folder of this user for it");
  const std::string name = installer_file_name(item.short_version);
  // mkostemp needs the six X at the very end. Version "2.1" gives a name that begins with a dot,
  // holds "2.1 Setup" and ends in six random characters. Making it in the same folder lets the
  // later rename replace the old file in one step.
  PendingFile file((*folder / ("." + name + ".XXXXXX")).string());
  if (!file.fd) return std::unexpected("saving the installer: " + errno_text(errno));
  // mkostemp creates the file with mode 0600; without the execute bit the installer could not be
  // started.
  if (::fchmod(file.fd.get(), 0700) != 0) return std::unexpected("saving the installer: " + errno_text(errno));

  // The feed is not signed: its length may bring the cap down, never up.
  const uint64_t cap = item.length != 0 ? std::min(item.length, env.config.installer_cap) : env.config.installer_cap;
  DownloadProgress progress{.length = item.length};
  // Kept outside the taker, whose `false` says only that the transfer should stop, not why.
  std::optional<int> write_error;
  const auto take = [&](const ResponseHead &head, std::span<const uint8_t> piece) {
    if (const std::expected<void, int> put = write_all(file.fd.get(), piece); !put) {
      write_error = put.error();
      return false;
    }
    if (const std::optional<uint64_t> percent = count_piece(progress, head, piece.size())) {
      log_and_print("[update] downloading " + std::to_string(*percent) + "%");
    }
    return true;
  };
  const auto fetched = fetch_pieces(env.get, item.url, env.config.ca_file, cap, take);
  // Looked at before the result of the fetch, whose text would not tell that it was the disk that
  // failed.
  if (write_error) return std::unexpected("saving the installer: " + errno_text(*write_error));
  // One byte past the stated length already settles it.
  if (!fetched && fetched.error().over_cap && item.length != 0 && cap == item.length) {
    // Reached only when the stated length was the cap, not when the configured one was lower. With
    // 1000 stated, the text says 1001 bytes received and 1000 expected, whatever the size of the
    // piece that went over.
    return std::unexpected(not_the_installer(item.length + 1, item.length));
  }
  if (!fetched) return std::unexpected("the download: " + fetched.error().text);
  // Checks what is in the file, not what came over the network, and does so while it still has its
  // temporary name. On failure the destructor of `file` removes it.
  if (!file_accepted(file.fd.get(), item, env.config.public_key)) {
    return std::unexpected(not_the_installer(progress.received, item.length));
  }

  // The file takes the installer's name only once it is whole and checked.
  if (!file.fd.close()) return std::unexpected("saving the installer: " + errno_text(errno));
  const fs::path final_path = *folder / name;
  // Replaces an installer of the same name in one step. If it fails, `unnamed` is still true and
  // the temporary file is removed on return.
  if (::rename(file.path.c_str(), final_path.c_str()) != 0) {
    return std::unexpected("saving the installer: " + errno_text(errno));
  }
  file.unnamed = false;
  // Must come after the rename: before it, the pending file is itself a regular file with another
  // name and would be deleted.
  remove_other_installers(*folder, name);
  log_and_print("[update] " + item.short_version + " downloaded and signed");
  return final_path;
}

// A link wins over a description, even when its page cannot be fetched. Failure gives empty notes
// and the prompt appears without them, so notes never hold up an update.
std::string release_notes(const UpdateEnv &env, const AppcastItem &item) {
  if (item.notes_link) {
    const auto page = fetch_body(env.get, *item.notes_link, env.config.ca_file, kNotesCap);
    return page ? release_notes_text(with_replacements(as_text(*page))) : std::string();
  }
  if (item.description) return release_notes_text(*item.description);
  return {};
}

void prompt_and_launch(const UpdateEnv &env, const fs::path &file, const AppcastItem &item, const std::string &notes) {
  if (!env.dialogs.ask_restart(restart_prompt_text(item.short_version, notes))) {
    log_and_print("[update] later");
    return;
  }
  log_and_print("[update] installing " + item.short_version);
  // The prompt may have stood open for long, which is why the file is verified again here. A
  // failure is shown whoever started the check, because the user has just agreed to the restart.
  if (const auto started = launch_installer(file, item, env.config.public_key); !started) {
    log_and_print("[update] the installer: " + started.error());
    env.dialogs.show_message(kCannotCheckMessage);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration

UpdateConfig built_in_update_config() {
  // installer_cap is not set here and so keeps its default, kInstallerCap.
  return UpdateConfig{
      .host = QUAVERLY_UPDATE_HOST,
      .feed_path = QUAVERLY_UPDATE_FEED_PATH,
      .os = QUAVERLY_UPDATE_OS,
      .public_key = QUAVERLY_UPDATE_PUBLIC_KEY,
      .ca_file = QUAVERLY_UPDATE_CA_FILE,
  };
}

std::string feed_url(const UpdateConfig &config) { return "https://" + config.host + config.feed_path; }

// ---------------------------------------------------------------------------
// Fetching

std::expected<void, FetchFailure> fetch_pieces(const HttpGet &get, const std::string &url,
                                               const std::string &ca_file, uint64_t cap, const PieceTaker &take) {
  // Tested before the client is called, so no request goes out for another scheme. The installer
  // and notes addresses come from the feed and pass through here as well.
  if (!url.starts_with("https://")) return std::unexpected(FetchFailure{"only https"});
  uint64_t received = 0;
  // This and `over_cap` record why the sink stopped the transfer. They are read before the
  // client's own result, which could only report the stop and not its reason.
  std::optional<long> refused_status;
  bool over_cap = false;
  const BodySink sink = [&](const ResponseHead &head, std::span<const uint8_t> piece) {
    // A body that is not the resource is not read.
    if (head.status != 200) {
      refused_status = head.status;
      return false;
    }
    // `received` never exceeds `cap`, so the subtraction cannot wrap, whereas adding the sizes
    // could overflow. With a cap of 10 and 8 received, a piece of 3 is refused whole: 3 is more
    // than 2, and nothing of it reaches `take`.
    if (piece.size() > cap - received) {
      over_cap = true;
      return false;
    }
    received += piece.size();
    return take(head, piece);
  };
  const auto head = get(url, ca_file, sink);
  if (over_cap) return std::unexpected(FetchFailure{"more than " + std::to_string(cap) + " bytes", true});
  if (refused_status) return std::unexpected(FetchFailure{"HTTP " + std::to_string(*refused_status)});
  if (!head) return std::unexpected(FetchFailure{head.error()});
  // A response without a body never calls the sink, so its status has to be tested here too.
  if (head->status != 200) return std::unexpected(FetchFailure{"HTTP " + std::to_string(head->status)});
  return {};
}

std::expected<std::vector<uint8_t>, std::string> fetch_body(const HttpGet &get, const std::string &url,
                                                            const std::string &ca_file, uint64_t cap) {
  std::vector<uint8_t> body;
  const auto fetched =
      fetch_pieces(get, url, ca_file, cap, [&body](const ResponseHead &, std::span<const uint8_t> piece) {
        body.insert(body.end(), piece.begin(), piece.end());
        return true;
      });
  if (!fetched) return std::unexpected(fetched.error().text);
  return body;
}

std::optional<uint64_t> content_length_value(const std::optional<std::string> &header) {
  if (!header) return std::nullopt;
  for (const char c : *header) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative or
    // above 0x7E.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return parse_build_number(*header);
}

std::optional<uint64_t> count_piece(DownloadProgress &progress, const ResponseHead &head, uint64_t size) {
  progress.received += size;
  const uint64_t expected = content_length_value(head.content_length).value_or(0);
  const uint64_t whole = expected != 0 ? expected : progress.length;
  if (whole == 0) return std::nullopt;
  // The product is formed in 128 bits because a large count times 100 could overflow 64.
  const auto percent = static_cast<uint64_t>(static_cast<unsigned __int128>(progress.received) * 100 / whole);
  // The step counts from the last percentage returned, not from fixed marks. Of 1000 bytes, 249
  // give 24 and nothing is returned, 250 give 25; if the first piece has 600, 60 is returned and
  // the next is due at 85.
  if (percent < progress.last + 25) return std::nullopt;
  progress.last = percent;
  return percent;
}

// ---------------------------------------------------------------------------
// Saving and starting the installer

std::string installer_file_name(std::string_view short_version) {
  std::string name = std::string(kProductName) + " ";
  for (size_t i = 0; i < short_version.size();) {
    const DecodedChar c = decode_utf8_at(short_version, i);
    // Bytes that are not valid UTF-8 are copied unchanged. Version "2.1/b" becomes "2.1_b", so a
    // slash in the feed's text cannot turn the name into a path through other folders.
    if (c.valid && unfit_for_file_names(c.code)) {
      name += '_';
    } else {
      name.append(short_version.substr(i, c.length));
    }
    i += c.length;
  }
  return name + " Setup";
}

std::optional<fs::path> installer_folder() { return private_cache_folder("update"); }

std::expected<void, std::string> launch_installer(const fs::path &file, const AppcastItem &item,
                                                  std::string_view public_key) {
  // The folder is private, so only this user could change the file between
  // this check and the start.
  const auto fd = open_saved_installer(file);
  if (!fd) return std::unexpected(fd.error());
  if (!file_accepted(fd->get(), item, public_key)) return std::unexpected("the saved file is not the signed installer");

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawnattr_init(&attributes); error != 0) return std::unexpected(errno_text(error));
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    posix_spawnattr_destroy(&attributes);
    return std::unexpected(errno_text(error));
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // These functions return the error number instead of setting errno. The first failure makes the
  // later steps skip themselves, and both objects are still destroyed below.
  int error =
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Blocked and ignored signals pass on to a started program, so without this and the next step
  // the installer would inherit this program's settings.
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
  // Closes every descriptor from 3 up in the child, including any that was opened without
  // close-on-exec.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (error == 0) {
    const std::string path = file.string();
    // argv takes pointers to writable characters, hence arrays and a string of their own instead
    // of literals.
    char slash_s[] = "/S";
    char relaunch[] = "/relaunch";
    std::string program = path;
    char *argv[] = {program.data(), slash_s, relaunch, nullptr};
    error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return std::unexpected(errno_text(error));
  reap_later(pid);
  return {};
}

// ---------------------------------------------------------------------------
// The check

const std::string kCannotCheckMessage = std::string(kProductName) + " can\u2019t check for updates right\u00a0now.";
const std::string kUpToDateMessage = "You\u2019re up to\u00a0date.";

std::string restart_prompt_text(std::string_view short_version, std::string_view notes) {
  std::string text = std::string(kProductName) + " " + without_bidi_controls(short_version) +
                     " is ready to install. You have " + std::string(kDisplayVersion) + ".";
  if (!notes.empty()) text += "\n\n" + without_bidi_controls(notes);
  return text;
}

// Each stage ends the check when it fails. A check the user did not start stays silent until there
// is an installer to offer: up to that point its outcome goes only to the log.
void run_update_check(const UpdateEnv &env, const std::string &feed_url, bool user_started) {
  const auto feed = fetch_body(env.get, feed_url, env.config.ca_file, kFeedCap);
  if (!feed) {
    log_and_print("[update] the feed: " + feed.error());
    if (user_started) env.dialogs.show_message(kCannotCheckMessage);
    return;
  }
  const std::optional<AppcastItem> item = choose_update(with_replacements(as_text(*feed)), env.config.os, kBuildNumber);
  if (!item) {
    log_and_print("[update] up to date");
    if (user_started) env.dialogs.show_message(kUpToDateMessage);
    return;
  }
  log_and_print("[update] " + item->short_version + " (" + std::to_string(item->version) + ") found");
  const auto saved = download_and_save(env, *item);
  if (!saved) {
    log_and_print("[update] " + saved.error());
    if (user_started) env.dialogs.show_message(kCannotCheckMessage);
    return;
  }
  // By now the verified installer is saved under its final name, so a "Later" leaves it in the
  // folder.
  prompt_and_launch(env, *saved, *item, release_notes(env, *item));
}
