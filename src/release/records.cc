#include "release/records.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/quote.h"
#include "common/unicode.h"
#include "release/json_text.h"
#include "release/record_keys.h"

namespace norv {
namespace {

using Json = nlohmann::json;

// Deeper documents are rejected like a syntax error.
constexpr std::size_t kMaxDepth = 10000;

// Where the next JSON value goes. std::monostate: nowhere (an unknown key, or the inside of a
// value already found to be of the wrong kind). A record pointer expects an object.
using Slot =
    std::variant<std::monostate, std::string*, DigestText*, int64_t*, IndexFile*, ReleaseItem*, Manifest*, FileEntry*,
                 Chunk*, SelfInfo*, std::optional<SelfInfo>*, ChunkingInfo*, std::optional<ChunkingInfo>*,
                 std::vector<ReleaseItem>*, std::deque<FileEntry>*, std::vector<Chunk>*>;

struct Field {
  std::string_view name;  // the JSON key
  Slot slot;
};

std::array<Field, 2> fieldsOf(IndexFile& r) { return {{{key::kLatest, &r.Latest}, {key::kReleases, &r.Releases}}}; }
std::array<Field, 3> fieldsOf(ReleaseItem& r) {
  return {{{key::kVersion, &r.Version}, {key::kManifest, &r.Manifest}, {key::kCreatedAt, &r.CreatedAt}}};
}
std::array<Field, 6> fieldsOf(Manifest& r) {
  return {{{key::kAppID, &r.AppID},
           {key::kVersion, &r.Version},
           {key::kCreatedAt, &r.CreatedAt},
           {key::kFiles, &r.Files},
           {key::kSelf, &r.Self},
           {key::kChunking, &r.Chunking}}};
}
std::array<Field, 5> fieldsOf(FileEntry& r) {
  return {{{key::kPath, &r.Path},
           {key::kSize, &r.Size},
           {key::kSHA256, &r.SHA256},
           {key::kChunks, &r.Chunks},
           {key::kMode, &r.Mode}}};
}
std::array<Field, 2> fieldsOf(Chunk& r) { return {{{key::kSHA256, &r.SHA256}, {key::kSize, &r.Size}}}; }
std::array<Field, 5> fieldsOf(ChunkingInfo& r) {
  return {{{key::kAlgorithm, &r.Algorithm},
           {key::kGearTable, &r.GearTable},
           {key::kMinSize, &r.MinSize},
           {key::kAvgSize, &r.AvgSize},
           {key::kMaxSize, &r.MaxSize}}};
}
std::array<Field, 4> fieldsOf(SelfInfo& r) {
  return {{{key::kVersion, &r.Version}, {key::kPath, &r.Path}, {key::kSHA256, &r.SHA256}, {key::kSize, &r.Size}}};
}

// The field that `key` names: an exact match first, then one equal under simple case folding.
// Returns nullptr for a key that names no field.
template <std::size_t N>
const Field* findField(const std::array<Field, N>& fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.name == key) return &f;
  }
  const std::string folded = simpleFold(key);
  for (const Field& f : fields) {
    if (simpleFold(f.name) == folded) return &f;
  }
  return nullptr;
}

using Record = std::variant<IndexFile*, ReleaseItem*, Manifest*, FileEntry*, Chunk*, SelfInfo*, ChunkingInfo*>;
using List = std::variant<std::vector<ReleaseItem>*, std::deque<FileEntry>*, std::vector<Chunk>*>;

struct ObjectFrame {
  Record record;
  Slot pending;                  // the slot of the key just read
  std::string_view pendingName;  // its field name, for messages; empty for an unknown key
};
struct ListFrame {
  List list;
  std::size_t next = 0;  // index of the next element
};
struct SkipFrame {};
using Frame = std::variant<ObjectFrame, ListFrame, SkipFrame>;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

std::string_view kindName(const Slot& slot) {
  return std::visit(Overloaded{
                        [](std::monostate) { return "nothing"; },
                        [](std::string*) { return "text"; },
                        [](DigestText*) { return "text"; },
                        [](int64_t*) { return "integer"; },
                        [](std::vector<ReleaseItem>*) { return "list"; },
                        [](std::deque<FileEntry>*) { return "list"; },
                        [](std::vector<Chunk>*) { return "list"; },
                        [](auto*) { return "object"; },
                    },
                    slot);
}

std::string describeString(std::string_view s) {
  constexpr std::size_t kShown = 64;
  if (s.size() <= kShown) return "string " + quoteString(s);
  return "string " + quoteString(s.substr(0, kShown)) + "...";
}

// Fills a record from SAX events by the release reading rules. Values of the wrong kind are
// remembered (the first one) and reading goes on, so that a syntax error anywhere in the
// document is what gets reported: a document is first of all well-formed JSON or not.
class RecordReader {
 public:
  // `numbers`: the originals of the kNumberStandIn tokens, in order (see prepareDocument).
  RecordReader(Slot root, const std::vector<std::string>* numbers) : root_(root), numbers_(numbers) {}

  // The message of the first problem, or empty.
  std::string problem() const { return syntaxError_.empty() ? typeError_ : syntaxError_; }

  bool null() {
    std::visit(Overloaded{
                   [](std::vector<ReleaseItem>* v) { v->clear(); }, [](std::deque<FileEntry>* v) { v->clear(); },
                   [](std::vector<Chunk>* v) { v->clear(); }, []<class R>(std::optional<R>* v) { v->reset(); },
                   [](auto) {},  // text and integers keep their value; records stay as they are
               },
               nextSlot());
    return true;
  }

  bool boolean(bool val) {
    scalarOfWrongKind(nextSlot(), val ? "bool true" : "bool false");
    return true;
  }

  bool number_integer(Json::number_integer_t val) {
    integer(nextSlot(), val, std::to_string(val));
    return true;
  }

  bool number_unsigned(Json::number_unsigned_t val) {
    const Slot slot = nextSlot();
    if (val > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      scalarOfWrongKind(slot, "number " + std::to_string(val));
    } else {
      integer(slot, static_cast<int64_t>(val), std::to_string(val));
    }
    return true;
  }

  bool number_float(Json::number_float_t /*val*/, const Json::string_t& text) {
    const Slot slot = nextSlot();
    if (text == kNumberStandIn && nextNumber_ < numbers_->size()) {
      scalarOfWrongKind(slot, "number " + (*numbers_)[nextNumber_++]);
    } else {
      scalarOfWrongKind(slot, "number " + text);
    }
    return true;
  }

  bool string(Json::string_t& val) {
    const Slot slot = nextSlot();
    if (auto* text = std::get_if<std::string*>(&slot)) {
      // A copy takes just the text's size, and the reader keeps its grown buffer for the next
      // string; moving would leave each field with the buffer's spare capacity.
      (*text)->assign(val.data(), val.size());
    } else if (auto* digest = std::get_if<DigestText*>(&slot)) {
      **digest = DigestText(val);
    } else {
      scalarOfWrongKind(slot, describeString(val));
    }
    return true;
  }

  bool binary(Json::binary_t& /*val*/) { return true; }  // not produced by the JSON format

  bool start_object(std::size_t /*elements*/) {
    if (++depth_ > kMaxDepth) return tooDeep();
    const Slot slot = nextSlot();
    std::optional<Record> record = std::visit(Overloaded{
                                                  [](IndexFile* r) -> std::optional<Record> { return r; },
                                                  [](ReleaseItem* r) -> std::optional<Record> { return r; },
                                                  [](Manifest* r) -> std::optional<Record> { return r; },
                                                  [](FileEntry* r) -> std::optional<Record> { return r; },
                                                  [](Chunk* r) -> std::optional<Record> { return r; },
                                                  [](SelfInfo* r) -> std::optional<Record> { return r; },
                                                  [](ChunkingInfo* r) -> std::optional<Record> { return r; },
                                                  []<class R>(std::optional<R>* r) -> std::optional<Record> {
                                                    // A second "self" (or "chunking") is read over
                                                    // the first one.
                                                    if (!r->has_value()) r->emplace();
                                                    return &**r;
                                                  },
                                                  [](auto) -> std::optional<Record> { return std::nullopt; },
                                              },
                                              slot);
    if (record) {
      stack_.emplace_back(ObjectFrame{*record, std::monostate{}, {}});
    } else {
      wrongKind(slot, "object");
      stack_.emplace_back(SkipFrame{});
    }
    return true;
  }

  bool key(Json::string_t& val) {
    if (auto* frame = std::get_if<ObjectFrame>(&stack_.back())) {
      std::visit(
          [&](auto* record) {
            const auto fields = fieldsOf(*record);
            const Field* f = findField(fields, val);
            frame->pending = f ? f->slot : Slot{};
            frame->pendingName = f ? f->name : std::string_view();
          },
          frame->record);
    }
    return true;
  }

  bool end_object() {
    --depth_;
    stack_.pop_back();
    return true;
  }

  bool start_array(std::size_t /*elements*/) {
    if (++depth_ > kMaxDepth) return tooDeep();
    const Slot slot = nextSlot();
    std::optional<List> list = std::visit(Overloaded{
                                              [](std::vector<ReleaseItem>* v) -> std::optional<List> { return v; },
                                              [](std::deque<FileEntry>* v) -> std::optional<List> { return v; },
                                              [](std::vector<Chunk>* v) -> std::optional<List> { return v; },
                                              [](auto) -> std::optional<List> { return std::nullopt; },
                                          },
                                          slot);
    if (list) {
      stack_.emplace_back(ListFrame{*list, 0});
    } else {
      wrongKind(slot, "array");
      stack_.emplace_back(SkipFrame{});
    }
    return true;
  }

  bool end_array() {
    --depth_;
    if (auto* frame = std::get_if<ListFrame>(&stack_.back())) {
      // The list takes the length of the array just read; elements past it are dropped.
      std::visit([&](auto* v) { v->resize(frame->next); }, frame->list);
    }
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    syntaxError_ = ex.what();
    return false;
  }

 private:
  // The slot of the value that starts now, advancing a list to its next element. An element
  // that the list has already (from an earlier key of the same name) is read over.
  Slot nextSlot() {
    if (stack_.empty()) return std::exchange(root_, Slot{});
    return std::visit(Overloaded{
                          [](ObjectFrame& f) { return std::exchange(f.pending, Slot{}); },
                          [](ListFrame& f) {
                            const std::size_t i = f.next++;
                            return std::visit(
                                [&](auto* v) -> Slot {
                                  if (v->size() <= i) v->resize(i + 1);
                                  return &(*v)[i];
                                },
                                f.list);
                          },
                          [](SkipFrame&) { return Slot{}; },
                      },
                      stack_.back());
  }

  void integer(const Slot& slot, int64_t value, const std::string& text) {
    if (auto* target = std::get_if<int64_t*>(&slot)) {
      **target = value;
    } else {
      scalarOfWrongKind(slot, "number " + text);
    }
  }

  void scalarOfWrongKind(const Slot& slot, const std::string& what) {
    if (!std::holds_alternative<std::monostate>(slot)) wrongKind(slot, what);
  }

  void wrongKind(const Slot& slot, const std::string& what) {
    if (std::holds_alternative<std::monostate>(slot) || !typeError_.empty()) return;
    const std::string where = fieldPath();
    typeError_ = "cannot read " + what + " as " + std::string(kindName(slot));
    typeError_ += where.empty() ? " at the top level" : " for field " + quoteString(where);
  }

  // "files[2].size" for the value being read.
  std::string fieldPath() const {
    std::string path;
    for (const Frame& frame : stack_) {
      if (const auto* object = std::get_if<ObjectFrame>(&frame)) {
        if (!path.empty()) path += '.';
        path += object->pendingName;
      } else if (const auto* list = std::get_if<ListFrame>(&frame)) {
        path += "[" + std::to_string(list->next - 1) + "]";
      }
    }
    return path;
  }

  bool tooDeep() {
    syntaxError_ = "exceeded max depth of " + std::to_string(kMaxDepth) + " nested values";
    return false;
  }

  Slot root_;
  const std::vector<std::string>* numbers_;
  std::size_t nextNumber_ = 0;
  std::vector<Frame> stack_;
  std::size_t depth_ = 0;
  std::string syntaxError_;
  std::string typeError_;
};

template <class T>
Result<T> readRecord(std::string_view json, bool release = false) {
  if (json.starts_with("\xEF\xBB\xBF")) {
    return Error::make("invalid character: byte-order mark at the start of the document");
  }
  const PreparedDocument prepared = prepareDocument(json);
  const std::string_view doc = prepared.text ? std::string_view(*prepared.text) : json;
  T record;
  RecordReader reader(&record, &prepared.numbers);
  bool parsed;
  if (release && !prepared.text) {
    parsed = Json::sax_parse(ReleasingIterator(doc.data(), doc.data()),
                             ReleasingIterator(doc.data() + doc.size(), doc.data()), &reader,
                             Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } else {
    parsed = Json::sax_parse(doc.begin(), doc.end(), &reader, Json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  }
  std::string problem = reader.problem();
  if (!parsed && problem.empty()) problem = "cannot read the document";
  if (!problem.empty()) return Error::make(std::move(problem));
  return record;
}

}  // namespace

Result<IndexFile> parseIndex(std::string_view json) { return readRecord<IndexFile>(json); }

Result<Manifest> parseManifest(std::string_view json) { return readRecord<Manifest>(json); }

Result<Manifest> parseManifestConsuming(std::string&& json) {
  Result<Manifest> manifest = readRecord<Manifest>(json, /*release=*/true);
  std::string().swap(json);
  return manifest;
}

}  // namespace norv
