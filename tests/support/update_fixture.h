// What the tests of the update check and of its schedule share: a signing
// key, dialogs that record what they were asked, a log and a cache folder of
// each test's own, and a real HTTPS server with a stub installer to offer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/data_folder.h"
#include "support/https_support.h"
#include "support/log_support.h"
#include "support/test_support.h"
#include "update/http.h"
#include "update/update_check.h"

namespace update_support {

namespace fs = std::filesystem;
using https_support::HttpsServer;
using log_support::log_lines;

inline std::string base64(std::span<const uint8_t> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct SigningKey {
  std::vector<uint8_t> secret = std::vector<uint8_t>(crypto_sign_SECRETKEYBYTES);
  std::vector<uint8_t> public_key = std::vector<uint8_t>(crypto_sign_PUBLICKEYBYTES);

  SigningKey() {
    if (sodium_init() < 0) ADD_FAILURE() << "libsodium would not start";
    crypto_sign_keypair(public_key.data(), secret.data());
  }
  std::string public_base64() const { return base64(public_key); }
  std::string sign(std::span<const uint8_t> message) const {
    std::vector<uint8_t> signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret.data());
    return base64(signature);
  }
};

// What the dialogs were asked to show, from whichever thread.
struct FakeDialogs {
  std::mutex mutex;
  std::vector<std::string> messages;
  std::vector<std::string> prompts;
  bool restart = false;
  std::function<void()> while_prompting;  // runs inside the prompt

  UpdateDialogs dialogs() {
    return UpdateDialogs{
        .show_message =
            [this](const std::string &text) {
              std::lock_guard lock(mutex);
              messages.push_back(text);
            },
        .ask_restart =
            [this](const std::string &text) {
              {
                std::lock_guard lock(mutex);
                prompts.push_back(text);
              }
              if (while_prompting) while_prompting();
              return restart;
            },
    };
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex);
    return prompts;
  }
};

inline std::vector<std::string> update_lines() {
  std::vector<std::string> lines = log_lines();
  std::erase_if(lines, [](const std::string &line) { return !line.starts_with("[update] "); });
  return lines;
}

// Each test starts with an empty log and a cache folder of its own.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove(*crash_dir() / "log.txt"); }

  fs::path update_folder() const { return cache_.path() / "Quaverly" / "update"; }
  // The names in the update folder.
  std::set<std::string> update_folder_names() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry &entry : fs::directory_iterator(update_folder(), ec)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  test_support::TempDir cache_;
  test_support::ScopedEnv cache_home_{"XDG_CACHE_HOME", cache_.path().string()};
};

inline std::string feed_with_item(std::string_view url, uint64_t length, std::string_view signature,
                           std::string_view extra = "", std::string_view short_version = "1.3.0") {
  return "<rss><channel><item><title>1.3.0</title>" + std::string(extra) + "<enclosure url=\"" + std::string(url) +
         "\" sparkle:os=\"linux\" sparkle:version=\"8\" sparkle:shortVersionString=\"" + std::string(short_version) +
         "\" length=\"" + std::to_string(length) + "\" sparkle:edSignature=\"" + std::string(signature) +
         "\" type=\"application/octet-stream\"/></item></channel></rss>";
}

// A stub installer: a shell script that records its arguments, whether a
// descriptor of the program reached it, its session and its signal state,
// padded to a size that takes several pieces to download.
struct StubInstaller {
  test_support::TempDir dir;
  int leaked_fd = -1;  // open in this process without close-on-exec

  StubInstaller() {
    const int fd = ::open("/dev/null", O_RDONLY);
    leaked_fd = ::fcntl(fd, F_DUPFD, 64);
    ::close(fd);
  }
  ~StubInstaller() { ::close(leaked_fd); }
  fs::path record() const { return dir.path() / "record"; }
  std::vector<uint8_t> script() const {
    const std::string r = record().string();
    // The signal state is read by the shell's own process once it has
    // become grep: a child of the shell would see the mask the shell holds
    // around its forks.
    std::string text = "#!/bin/sh\n{ printf '%s\\n' \"$@\"; test -e /proc/$$/fd/" + std::to_string(leaked_fd) +
                       " && echo leaked-fd; cat /proc/$$/stat; } > '" + r +
                       "'\nexec grep -E '^Sig(Blk|Ign)' /proc/self/status >> '" + r + "'\n#";
    text.append(300'000, 'x');
    return bytes_of(text + "\n");
  }
};

class UpdateServerTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    ASSERT_TRUE(server_.listening()) << server_.output();
  }

  // A feed of one item for the installer, with release notes as a page.
  void publish(std::span<const uint8_t> installer, uint64_t length, std::string_view signature,
               std::string_view short_version = "1.3.0") {
    const std::string notes_link =
        "<sparkle:releaseNotesLink>" + server_.url("/notes.html") + "</sparkle:releaseNotesLink>";
    server_.put("feed.xml",
                bytes_of(feed_with_item(server_.url("/installer"), length, signature, notes_link, short_version)));
    server_.put("installer", installer);
  }
  UpdateEnv env(FakeDialogs &dialogs, bool trust_the_test_authority = true) const {
    return UpdateEnv{.config = {.host = "127.0.0.1",
                                .feed_path = "/feed.xml",
                                .os = "linux",
                                .public_key = key_.public_base64(),
                                .ca_file = trust_the_test_authority ? server_.ca_file().string() : ""},
                     .get = curl_get,
                     .dialogs = dialogs.dialogs()};
  }
  fs::path saved_installer() const { return update_folder() / "Quaverly 1.3.0 Setup"; }
  bool nothing_saved() const { return !fs::exists(update_folder()) || fs::is_empty(update_folder()); }

  HttpsServer server_;
  SigningKey key_;
  StubInstaller stub_;
};

}  // namespace update_support
