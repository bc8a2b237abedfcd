#include "update_check.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>

#include "crash.h"
#include "platform.h"
#include "release_notes.h"
#include "takes.h"
#include "utf8.h"
#include "version.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}

// ---- Files

// The whole file behind `fd`, refusing more than `cap` bytes.
std::expected<std::vector<uint8_t>, std::string> read_whole(int fd, uint64_t cap) {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> piece(65536);
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno_text(errno));
    if (got == 0) return bytes;
    if (static_cast<uint64_t>(got) > cap - bytes.size())
      return std::unexpected("more than " + std::to_string(cap) + " bytes");
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + got);
  }
}

// Windows' reserved file name characters and every control character.
bool unfit_for_file_names(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
         std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos;
}

// Only this user's own regular file, not a link to one.
std::expected<std::vector<uint8_t>, std::string> read_saved_installer(const fs::path &file, uint64_t cap) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::unexpected(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected("not a file of this user");
  return read_whole(fd.get(), cap);
}

uint64_t installer_cap(const AppcastItem &item) { return item.length != 0 ? item.length : kUnsizedInstallerCap; }

// A child that is not waited for stays a zombie until the program ends.
void reap_later(pid_t pid) {
  std::optional<std::thread> reaper = spawn_thread("", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper) reaper->detach();
}

// ---- The check's stages

std::expected<fs::path, std::string> download_and_save(const UpdateEnv &env, const AppcastItem &item) {
  DownloadProgress progress{.length = item.length};
  const auto observe = [&progress](const ResponseHead &head, uint64_t size) {
    if (const std::optional<uint64_t> percent = count_piece(progress, head, size)) {
      log_update("[update] downloading " + std::to_string(*percent) + "%");
    }
  };
  const auto body = fetch_body(env.get, item.url, env.config.ca_file, installer_cap(item), observe);
  if (!body) return std::unexpected("the download: " + body.error());
  if (!installer_accepted(*body, item, env.config.public_key)) {
    return std::unexpected("the download isn't the signed installer (" + std::to_string(body->size()) + " bytes, " +
                           std::to_string(item.length) + " expected)");
  }
  const std::optional<fs::path> folder = installer_folder();
  if (!folder) return std::unexpected("saving the installer: no private folder of this user for it");
  auto saved = save_installer(*folder, item.short_version, *body);
  if (!saved) return std::unexpected("saving the installer: " + saved.error());
  log_update("[update] " + item.short_version + " downloaded and signed");
  return saved;
}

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
    log_update("[update] later");
    return;
  }
  log_update("[update] installing " + item.short_version);
  if (const auto started = launch_installer(file, item, env.config.public_key); !started) {
    log_update("[update] the installer: " + started.error());
    env.dialogs.show_message(kCannotCheckMessage);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration

UpdateConfig built_in_update_config() {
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

std::expected<std::vector<uint8_t>, std::string> fetch_body(const HttpGet &get, const std::string &url,
                                                            const std::string &ca_file, uint64_t cap,
                                                            const PieceObserver &observe) {
  if (!url.starts_with("https://")) return std::unexpected("only https");
  std::vector<uint8_t> body;
  std::optional<long> refused_status;
  bool too_long = false;
  const BodySink sink = [&](const ResponseHead &head, std::span<const uint8_t> piece) {
    // A body that is not the resource is not read.
    if (head.status != 200) {
      refused_status = head.status;
      return false;
    }
    if (piece.size() > cap - body.size()) {
      too_long = true;
      return false;
    }
    body.insert(body.end(), piece.begin(), piece.end());
    if (observe) observe(head, piece.size());
    return true;
  };
  const auto head = get(url, ca_file, sink);
  if (too_long) return std::unexpected("more than " + std::to_string(cap) + " bytes");
  if (refused_status) return std::unexpected("HTTP " + std::to_string(*refused_status));
  if (!head) return std::unexpected(head.error());
  if (head->status != 200) return std::unexpected("HTTP " + std::to_string(head->status));
  return body;
}

std::optional<uint64_t> content_length_value(const std::optional<std::string> &header) {
  if (!header) return std::nullopt;
  for (const char c : *header) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return parse_build_number(*header);
}

std::optional<uint64_t> count_piece(DownloadProgress &progress, const ResponseHead &head, uint64_t size) {
  progress.received += size;
  const uint64_t expected = content_length_value(head.content_length).value_or(0);
  const uint64_t whole = expected != 0 ? expected : progress.length;
  if (whole == 0) return std::nullopt;
  const auto percent = static_cast<uint64_t>(static_cast<unsigned __int128>(progress.received) * 100 / whole);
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

std::expected<fs::path, std::string> save_installer(const fs::path &folder, std::string_view short_version,
                                                    std::span<const uint8_t> bytes) {
  const std::string name = installer_file_name(short_version);
  std::string temporary = (folder / ("." + name + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::expected<void, std::string> written;
  if (::fchmod(fd, 0700) != 0) {
    written = std::unexpected(errno_text(errno));
  } else {
    if (const std::expected<void, int> put = write_all(fd, bytes); !put) written = std::unexpected(errno_text(put.error()));
  }
  // The file takes the installer's name only once it is whole.
  if (::close(fd) != 0 && written) written = std::unexpected(errno_text(errno));
  const fs::path final_path = folder / name;
  if (written && ::rename(temporary.c_str(), final_path.c_str()) != 0) written = std::unexpected(errno_text(errno));
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(written.error());
  }
  return final_path;
}

std::expected<void, std::string> launch_installer(const fs::path &file, const AppcastItem &item,
                                                  std::string_view public_key) {
  // The folder is private, so only this user could change the file between
  // this check and the start.
  const auto bytes = read_saved_installer(file, installer_cap(item));
  if (!bytes) return std::unexpected(bytes.error());
  if (!installer_accepted(*bytes, item, public_key))
    return std::unexpected("the saved file is not the signed installer");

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
  int error =
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (error == 0) {
    const std::string path = file.string();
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
  std::string text = std::string(kProductName) + " " + std::string(short_version) + " is ready to install. You have " +
                     std::string(kDisplayVersion) + ".";
  if (!notes.empty()) text += "\n\n" + std::string(notes);
  return text;
}

void log_update(std::string_view message) {
  log_line(message);
  // Feed text is in it: one line that drives no terminal, as in the log.
  std::cerr << single_line_text(message) << '\n';
}

void run_update_check(const UpdateEnv &env, const std::string &feed_url, bool user_started) {
  const auto feed = fetch_body(env.get, feed_url, env.config.ca_file, kFeedCap);
  if (!feed) {
    log_update("[update] the feed: " + feed.error());
    if (user_started) env.dialogs.show_message(kCannotCheckMessage);
    return;
  }
  const std::optional<AppcastItem> item = choose_update(with_replacements(as_text(*feed)), env.config.os, kBuildNumber);
  if (!item) {
    log_update("[update] up to date");
    if (user_started) env.dialogs.show_message(kUpToDateMessage);
    return;
  }
  log_update("[update] " + item->short_version + " (" + std::to_string(item->version) + ") found");
  const auto saved = download_and_save(env, *item);
  if (!saved) {
    log_update("[update] " + saved.error());
    if (user_started) env.dialogs.show_message(kCannotCheckMessage);
    return;
  }
  prompt_and_launch(env, *saved, *item, release_notes(env, *item));
}
