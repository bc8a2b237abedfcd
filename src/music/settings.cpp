#include "music/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file_handle.h"
#include "base/log.h"
#include "music/model.h"

namespace {

// The file's keys, in the order of Saved and of the array form.
enum Field : size_t { kTonic, kMinor, kKnob, kBass, kQuantize, kBpm, kVolume, kWide, kShowInDock, kFields };
constexpr std::array<std::string_view, kFields> kKeys{"tonic", "minor",  "knob", "bass",      "quantize",
                                                      "bpm",   "volume", "wide", "showInDock"};

enum class Kind { Int, Bool, Float };

constexpr Kind kind_of(size_t field) {
  switch (field) {
    case kTonic:
    case kKnob:
    case kBpm:
      return Kind::Int;
    case kVolume:
      return Kind::Float;
    default:
      return Kind::Bool;
  }
}

// What the file holds, before the load rules: absent members (and nulls) stay
// empty.
struct Stored {
  std::array<std::optional<int32_t>, kFields> ints;
  std::array<std::optional<bool>, kFields> bools;
  std::optional<double> volume;
};

// Reads the one object (or array in key order) of the settings file. Any
// value of the wrong type, an integer beyond i32, a known key twice or any
// nesting under a known key stops the parse; members with other keys are
// skipped whatever they hold.
class SettingsReader final : public nlohmann::json::json_sax_t {
 public:
  const Stored &stored() const { return stored_; }

  bool null() override { return scalar([](size_t) { return true; }); }

  bool boolean(bool value) override {
    return scalar([&](size_t f) {
      if (kind_of(f) != Kind::Bool) return false;
      stored_.bools[f] = value;
      return true;
    });
  }

  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return integer(value); }

  bool number_float(number_float_t value, const string_t &) override {
    return scalar([&](size_t f) {
      if (kind_of(f) != Kind::Float) return false;
      stored_.volume = value;
      return true;
    });
  }

  bool string(string_t &) override { return scalar([](size_t) { return false; }); }
  bool binary(binary_t &) override { return scalar([](size_t) { return false; }); }

  bool start_object(std::size_t) override { return open(Shape::Object); }
  bool start_array(std::size_t) override { return open(Shape::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t &name) override {
    if (depth_ != 1) return true;
    const auto it = std::ranges::find(kKeys, name);
    if (it == kKeys.end()) {
      member_ = Target{Target::Skip};
      return true;
    }
    const auto f = static_cast<size_t>(it - kKeys.begin());
    if (seen_[f]) return false;
    seen_[f] = true;
    member_ = Target{Target::Field, f};
    return true;
  }

  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override {
    return false;
  }

 private:
  enum class Shape { None, Object, Array };

  // Where a value at depth 1 goes.
  struct Target {
    enum { Fail, Skip, Field } what = Fail;
    size_t field = 0;
  };

  Target target() {
    if (shape_ == Shape::Object) return member_;
    if (next_element_ >= kFields) return Target{Target::Fail};  // more than the nine values
    return Target{Target::Field, next_element_++};
  }

  template <class Store>
  bool scalar(Store store) {
    if (depth_ == 0) return false;  // the file is a bare value
    if (depth_ > 1) return true;    // inside a skipped member
    const Target t = target();
    if (t.what == Target::Skip) return true;
    return t.what == Target::Field && store(t.field);
  }

  template <class I>
  bool integer(I value) {
    return scalar([&](size_t f) {
      switch (kind_of(f)) {
        case Kind::Int:
          if (!std::in_range<int32_t>(value)) return false;
          stored_.ints[f] = static_cast<int32_t>(value);
          return true;
        case Kind::Float:
          stored_.volume = static_cast<double>(value);
          return true;
        case Kind::Bool:
          return false;
      }
      return false;
    });
  }

  bool open(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
      depth_ = 1;
      return true;
    }
    // A known field never holds a container; a skipped member may.
    if (depth_ == 1 && target().what != Target::Skip) return false;
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  Stored stored_;
  Shape shape_ = Shape::None;
  int depth_ = 0;
  std::array<bool, kFields> seen_{};
  Target member_;  // the member whose value comes next
  size_t next_element_ = 0;
};

Saved apply_load_rules(const Stored &s) {
  Saved out;
  const std::optional<int32_t> tonic = s.ints[kTonic];
  if (tonic && *tonic >= 0 && *tonic <= 11) {
    out.tonic = *tonic;
    out.minor = s.bools[kMinor].value_or(true);
  }  // otherwise the default tonic and minor, whatever minor says
  out.knob = std::clamp(s.ints[kKnob].value_or(out.knob), -5, 5);
  out.bpm = std::clamp(s.ints[kBpm].value_or(out.bpm), 60, 200);
  out.volume = std::clamp(s.volume.value_or(out.volume), 0.0, 1.0);
  out.bass = s.bools[kBass].value_or(out.bass);
  out.quantize = s.bools[kQuantize].value_or(out.quantize);
  out.wide = s.bools[kWide].value_or(out.wide);
  out.showInDock = s.bools[kShowInDock].value_or(out.showInDock);
  return out;
}

// Settings are a few hundred bytes; more than this is no file of ours.
constexpr size_t kSettingsCap = 64 * 1024;

// Only a regular file counts: a FIFO under the name would hold start-up until
// a writer came, a link to a device could be endless. The open does not wait
// for anything, and the read stops past the cap even if the file grows.
std::optional<std::string> read_settings_file(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kSettingsCap) {
    text.emplace();
    char buffer[4096];
    while (text && text->size() <= kSettingsCap) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno != EINTR) text.reset();
        continue;
      }
      text->append(buffer, static_cast<size_t>(n));
    }
    if (text && text->size() > kSettingsCap) text.reset();
  }
  ::close(fd);
  return text;
}

// The text reaches the disk under the temporary name before it takes the
// file's name, so a crash or a power cut at any moment leaves the old file
// or the new one, never a part. A failed attempt takes its temporary file
// with it; the errno of the first failure.
std::expected<void, int> write_then_rename(const std::filesystem::path &path, const std::filesystem::path &temporary,
                                           std::string_view text) {
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  std::expected<void, int> done =
      write_all(fd, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
  if (done && ::fsync(fd) != 0) done = std::unexpected(errno);
  if (::close(fd) != 0 && done) done = std::unexpected(errno);
  if (done && ::rename(temporary.c_str(), path.c_str()) != 0) done = std::unexpected(errno);
  if (!done) ::unlink(temporary.c_str());
  return done;
}

}  // namespace

Saved parse_settings(std::string_view text) {
  // The parser would skip a byte-order mark; the file format has none.
  if (text.starts_with("\xEF\xBB\xBF")) return Saved{};
  SettingsReader reader;
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false)) {
    return Saved{};
  }
  return apply_load_rules(reader.stored());
}

std::string settings_text(const Saved &saved) {
  nlohmann::ordered_json j;
  j["tonic"] = saved.tonic;
  j["minor"] = saved.minor;
  j["knob"] = saved.knob;
  j["bass"] = saved.bass;
  j["quantize"] = saved.quantize;
  j["bpm"] = saved.bpm;
  j["volume"] = std::isfinite(saved.volume) ? nlohmann::ordered_json(saved.volume) : nlohmann::ordered_json();
  j["wide"] = saved.wide;
  j["showInDock"] = saved.showInDock;
  return j.dump(2);
}

void load_settings(Model &model) {
  const std::optional<std::string> text = read_settings_file(model.data_dir / "settings.json");
  model.saved = text ? parse_settings(*text) : Saved{};
}

std::filesystem::path settings_temporary_path(const std::filesystem::path &data_dir) {
  // Of this process alone: an instance running beside this one must not
  // write into the same file, or one's text would end in the other's tail.
  return data_dir / ("settings-" + std::to_string(::getpid()) + ".tmp");
}

void save_settings(const Model &model) {
  const std::expected<void, int> saved = write_then_rename(
      model.data_dir / "settings.json", settings_temporary_path(model.data_dir), settings_text(model.saved));
  if (!saved) log_line("[settings] not saved: " + std::generic_category().message(saved.error()));
}
