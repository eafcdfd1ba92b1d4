/*
 * Tests how JSON text becomes manifest and index records, and how the address of a chunk is put
 * together. Most tests are tables of JSON texts with the expected outcome: runTable parses a row,
 * turns the record into one line of text with a dump overload and compares it with the wanted
 * line. Rows for failing input go through the same function and compare the start of the error
 * message instead. The chunking record, the nesting limit and the chunk addresses are checked by
 * code of their own. The tests share nothing that changes, so they can run in any order.
 */
#include "release/records.h"
#include "release/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace norv {
namespace {

// A compact text of every field, so that a table can state whole records.
std::string dump(const Chunk& c) { return "{" + c.SHA256.str() + " " + std::to_string(c.Size) + "}"; }

// Chunks are written back to back, each in its own braces, so their number and order show in the
// text: two chunks give "[{c1 2}{c2 3}]". An empty text field leaves nothing after its equals
// sign, as in "mode= chunks=[]".
std::string dump(const FileEntry& f) {
  std::string out = "{path=" + f.Path + " size=" + std::to_string(f.Size) + " sha256=" + f.SHA256.str() +
                    " mode=" + f.Mode + " chunks=[";
  for (const Chunk& c : f.Chunks) out += dump(c);
  return out + "]}";
}

// The chunking record is not written here, so rows run through runTable do not notice it;
// ReadsTheChunkingRecord checks it separately. A field added to this text changes kEmpty and the
// wanted text of the manifest rows that succeed.
std::string dump(const Manifest& m) {
  std::string out = "app_id=" + m.AppID + " version=" + m.Version + " created_at=" + m.CreatedAt + " files=[";
  for (const FileEntry& f : m.Files) out += dump(f);
  out += "] self=";
  // An absent record and a present but empty one must look different: `"self":null` gives "none",
  // while `"self":{}` gives braces with empty fields and size=0.
  if (!m.Self) return out + "none";
  return out + "{version=" + m.Self->Version + " path=" + m.Self->Path + " sha256=" + m.Self->SHA256 +
         " size=" + std::to_string(m.Self->Size) + "}";
}

// The three fields of a release carry no names and are parted by single spaces, so empty ones show
// only as spaces: a release with just a version reads "{1.1.0  }", and one with no known key reads
// "{  }".
std::string dump(const IndexFile& index) {
  std::string out = "latest=" + index.Latest + " releases=[";
  for (const ReleaseItem& r : index.Releases) {
    out += "{" + r.Version + " " + r.Manifest + " " + r.CreatedAt + "}";
  }
  return out + "]";
}

// The dump of a manifest in which no dumped field was set. Rows use it for null, for an empty
// object and for input whose keys match no field.
constexpr const char* kEmpty = "app_id= version= created_at= files=[] self=none";

// One table row. `name` serves only the failure trace. Text made from a plain literal ends at its
// first zero byte, so the row that needs such a byte writes it as an escape in the JSON and adds
// it to `want` as a separate one-character string.
struct ReadCase {
  std::string name;
  std::string json;
  std::string want;  // dump() of the record, or the start of the error message after "!"
};

// Works for a parse function whose result holds a type with a dump overload above. The ASSERT
// checks return from this function, so a row that succeeds where it should fail, or the reverse,
// ends the table; a mere difference in text is recorded and the next row still runs.
template <class Parse>
void runTable(const std::vector<ReadCase>& cases, Parse parse) {
  for (const ReadCase& c : cases) {
    // The JSON is cut to 200 characters because some rows hold numbers of more than 400 digits.
    SCOPED_TRACE(c.name + ": " + c.json.substr(0, 200));
    auto got = parse(c.json);
    if (!c.want.empty() && c.want[0] == '!') {
      // The text after << is evaluated only when the assertion fails, which here means that a
      // value exists, so reading *got is valid at that point.
      ASSERT_FALSE(got.ok()) << dump(*got);
      // Only as many characters as `want` has after the "!" are compared. A row can therefore stop
      // before the field name: "!cannot read array as text" also accepts a message that goes on
      // with the field.
      EXPECT_EQ(got.error().message().substr(0, c.want.size() - 1), c.want.substr(1)) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(dump(*got), c.want);
    }
  }
}

// The rules held here: keys match whatever their letter case, unknown keys are skipped together
// with their contents, and a missing or null value leaves the field empty or zero. A null element
// of a list still counts as an entry, so `[null,{...}]` gives two files.
TEST(ParseManifest, ReadsRecordsByTheReadingRules) {
  const std::vector<ReadCase> cases = {
      {"full",
       R"({"app_id":"norv","version":"1.2.0","created_at":"2024-01-02T03:04:05Z",
           "files":[{"path":"data/a.bin","size":5,"sha256":"aa","mode":"0644",
                     "chunks":[{"sha256":"c1","size":2},{"sha256":"c2","size":3}]},
                    {"path":"b.txt","size":0,"sha256":"bb","chunks":[]}],
           "self":{"version":"2.0","path":"Updater.exe","sha256":"ss","size":9}})",
       "app_id=norv version=1.2.0 created_at=2024-01-02T03:04:05Z "
       "files=[{path=data/a.bin size=5 sha256=aa mode=0644 chunks=[{c1 2}{c2 3}]}"
       "{path=b.txt size=0 sha256=bb mode= chunks=[]}] "
       "self={version=2.0 path=Updater.exe sha256=ss size=9}"},
      {"keys in other letter case",
       R"({"VERSION":"1","Files":[{"PATH":"a","SHA256":"h","Chunks":[{"Sha256":"c","SIZE":3}]}],
           "SELF":{"Path":"u.exe"},"App_ID":"x","CREATED_AT":"t"})",
       "app_id=x version=1 created_at=t files=[{path=a size=0 sha256=h mode= chunks=[{c 3}]}] "
       "self={version= path=u.exe sha256= size=0}"},
      {"long s and Kelvin sign fold to s and k",
       "{\"files\":[{\"\u017fha256\":\"x\",\"chun\u212as\":[{\"\\u017fize\":4}]}]}",
       "app_id= version= created_at= files=[{path= size=0 sha256=x mode= chunks=[{ 4}]}] self=none"},
      {"no other folding", "{\"files\":[{\"pa\u0442h\":\"x\",\"p\u0101th\":\"y\"}]}",
       "app_id= version= created_at= files=[{path= size=0 sha256= mode= chunks=[]}] self=none"},
      {"unknown keys at every level",
       R"({"extra":{"files":"not a list","x":[1,{"y":null},[true]]},"n":1.5e99,
           "files":[{"path":"a","unknown":[[[{"size":"text"}]]],
                     "chunks":[{"sha256":"c","z":{"size":"text"},"w":[]}]}],
           "self":{"path":"u","more":{"a":[1,2]}}, "tail":"x"})",
       "app_id= version= created_at= files=[{path=a size=0 sha256= mode= chunks=[{c 0}]}] "
       "self={version= path=u sha256= size=0}"},
      {"null everywhere", R"({"app_id":null,"version":null,"created_at":null,"files":null,"self":null})", kEmpty},
      {"null inside entries", R"({"files":[null,{"path":null,"size":null,"sha256":null,"chunks":null,"mode":null}]})",
       "app_id= version= created_at= files=[{path= size=0 sha256= mode= chunks=[]}"
       "{path= size=0 sha256= mode= chunks=[]}] self=none"},
      {"only null", "null", kEmpty},
      {"only null with white space", " \t\r\n null \n", kEmpty},
      {"empty object", "{}", kEmpty},
      {"self missing", R"({"version":"1"})", "app_id= version=1 created_at= files=[] self=none"},
      {"self without path", R"({"self":{"version":"2"}})",
       "app_id= version= created_at= files=[] self={version=2 path= sha256= size=0}"},
      {"self empty", R"({"self":{}})", "app_id= version= created_at= files=[] self={version= path= sha256= size=0}"},
      {"text kept as written, escapes decoded",
       R"({"version":" v1\t","app_id":"a\"b\\c\/d\u00e9\n\ud83d\ude00","created_at":"\u0000"})",
       std::string("app_id=a\"b\\c/d\u00e9\n\U0001F600 version= v1\t created_at=") + std::string(1, '\0') +
           " files=[] self=none"},
      {"integers at the ends of the range",
       R"({"files":[{"size":9223372036854775807},{"size":-9223372036854775808},{"size":-0}]})",
       "app_id= version= created_at= files=[{path= size=9223372036854775807 sha256= mode= "
       "chunks=[]}{path= size=-9223372036854775808 sha256= mode= chunks=[]}"
       "{path= size=0 sha256= mode= chunks=[]}] self=none"},
  };
  // Every row of this table wants a record, so a parse error in one of them stops the table there
  // and prints the message.
  runTable(cases, parseManifest);
}

// A repeated key is read onto what the earlier one left, not into a fresh record. Text is
// replaced, `self` is merged key by key, and lists are merged by position and end with the length
// of the later list. Null leaves text as it was but drops `self` or a list, so whatever follows
// starts from nothing.
TEST(ParseManifest, DuplicateKeysReadOverEarlierValues) {
  // Traced for the longer later list: the first "files" leaves file a with chunk {c 1}. The second
  // has two chunks for file 0: the first sets size 2 and keeps the digest c, the second is new and
  // becomes {d 0}. Its second file is new as well, which gives path=c with no chunks.
  const std::vector<ReadCase> cases = {
      {"text: later wins", R"({"version":"1","version":"2"})", "app_id= version=2 created_at= files=[] self=none"},
      {"text: null keeps", R"({"version":"1","version":null})", "app_id= version=1 created_at= files=[] self=none"},
      {"other letter case is the same field", R"({"version":"1","VERSION":"2"})",
       "app_id= version=2 created_at= files=[] self=none"},
      {"self: keys merged", R"({"self":{"path":"a","sha256":"x"},"self":{"path":"b"}})",
       "app_id= version= created_at= files=[] self={version= path=b sha256=x size=0}"},
      {"self: null in between starts over", R"({"self":{"path":"a"},"self":null,"self":{"sha256":"y"}})",
       "app_id= version= created_at= files=[] self={version= path= sha256=y size=0}"},
      {"self: null last", R"({"self":{"path":"a"},"self":null})", kEmpty},
      {"list: shorter later list, elements merged",
       R"({"files":[{"path":"a","sha256":"1"},{"path":"b"}],"files":[{"sha256":"2"}]})",
       "app_id= version= created_at= files=[{path=a size=0 sha256=2 mode= chunks=[]}] self=none"},
      {"list: longer later list",
       R"({"files":[{"path":"a","chunks":[{"sha256":"c","size":1}]}],
           "files":[{"chunks":[{"size":2},{"sha256":"d"}]},{"path":"c"}]})",
       "app_id= version= created_at= files=[{path=a size=0 sha256= mode= chunks=[{c 2}{d 0}]}"
       "{path=c size=0 sha256= mode= chunks=[]}] self=none"},
      {"list: empty later list", R"({"files":[{"path":"a"}],"files":[]})", kEmpty},
      {"list: null in between starts over", R"({"files":[{"path":"a"}],"files":null,"files":[{"sha256":"2"}]})",
       "app_id= version= created_at= files=[{path= size=0 sha256=2 mode= chunks=[]}] self=none"},
      {"list: keys inside an element", R"({"files":[{"path":"a","path":"b","size":1,"Size":2}]})",
       "app_id= version= created_at= files=[{path=b size=2 sha256= mode= chunks=[]}] self=none"},
  };
  runTable(cases, parseManifest);
}

// The message names the kind found, the kind wanted and the place. Numbers, strings and bools are
// quoted as written, while objects and arrays are named by kind alone. Places are dotted paths
// with list positions counted from 0, so the third file's size is "files[2].size"; the root value
// is reported as "at the top level".
TEST(ParseManifest, RejectsValuesOfTheWrongKind) {
  // Integers are judged by how they are written, not by their value: 12.0 and 1e3 are whole
  // numbers and still refused. The two range rows lie one step outside signed 64 bits, next to the
  // accepted ends 9223372036854775807 and -9223372036854775808 in the table of the first test.
  // With two wrong values, the one that comes first in the text is reported.
  const std::vector<ReadCase> cases = {
      {"size as text", R"({"files":[{"path":"a","size":"12"}]})",
       R"(!cannot read string "12" as integer for field "files[0].size")"},
      {"size with fraction", R"({"files":[{"size":12.5}]})",
       R"(!cannot read number 12.5 as integer for field "files[0].size")"},
      {"size 12.0", R"({"files":[{"size":12.0}]})", "!cannot read number 12.0 as integer"},
      {"size with exponent", R"({"files":[{"size":1e3}]})", "!cannot read number 1e3 as integer"},
      {"size above the range", R"({"self":{"size":9223372036854775808}})",
       R"(!cannot read number 9223372036854775808 as integer for field "self.size")"},
      {"size below the range", R"({"self":{"size":-9223372036854775809}})",
       "!cannot read number -9223372036854775809 as integer"},
      {"size as bool", R"({"self":{"size":true}})", "!cannot read bool true as integer"},
      {"size as object", R"({"files":[{"chunks":[{"size":{}}]}]})",
       R"(!cannot read object as integer for field "files[0].chunks[0].size")"},
      {"text as number", R"({"version":1})", R"(!cannot read number 1 as text for field "version")"},
      {"text as object", R"({"version":{"a":1}})", "!cannot read object as text"},
      {"text as array", R"({"version":[]})", "!cannot read array as text"},
      {"text as bool", R"({"version":false})", "!cannot read bool false as text"},
      {"list as object", R"({"files":{}})", R"(!cannot read object as list for field "files")"},
      {"list as text", R"({"files":"a"})", R"(!cannot read string "a" as list)"},
      {"list of numbers", R"({"files":[1]})", R"(!cannot read number 1 as object for field "files[0]")"},
      {"list of lists", R"({"files":[[]]})", "!cannot read array as object"},
      {"self as array", R"({"self":[]})", R"(!cannot read array as object for field "self")"},
      {"self as text", R"({"self":"x"})", "!cannot read string \"x\" as object"},
      {"after good entries", R"({"files":[{"path":"a"},{"path":"b"},{"path":"c","size":"1"}]})",
       R"(!cannot read string "1" as integer for field "files[2].size")"},
      {"first problem reported", R"({"version":1,"app_id":2})", "!cannot read number 1 as text"},
      {"top-level array", "[]", "!cannot read array as object at the top level"},
      {"top-level string", R"("x")", R"(!cannot read string "x" as object at the top level)"},
      {"top-level number", "1", "!cannot read number 1 as object at the top level"},
      {"top-level bool", "true", "!cannot read bool true as object at the top level"},
  };
  runTable(cases, parseManifest);
}

// The text must hold exactly one JSON value, with nothing but JSON white space around it.
// Comments, trailing commas and single quotes are refused too, and a non-breaking space does not
// count as white space.
TEST(ParseManifest, RejectsWhatIsNotOneJsonValue) {
  // The wanted prefix is the identifier that the nlohmann JSON library puts in front of its syntax
  // errors. The position and explanation after it are left out, so these rows do not depend on
  // their wording. The last row means that a wrong kind may be reported only once the whole text
  // has proved well formed.
  const std::vector<ReadCase> cases = {
      {"byte-order mark", "\xEF\xBB\xBF{}", "!invalid character: byte-order mark"},
      {"byte-order mark before null", "\xEF\xBB\xBFnull", "!invalid character: byte-order mark"},
      {"empty", "", "![json.exception.parse_error.101]"},
      {"white space only", "  \n", "![json.exception.parse_error.101]"},
      {"trailing text", "{} x", "![json.exception.parse_error.101]"},
      {"second value", "{}{}", "![json.exception.parse_error.101]"},
      {"comment", "{} // note", "![json.exception.parse_error.101]"},
      {"trailing comma", R"({"version":"1",})", "![json.exception.parse_error.101]"},
      {"single quotes", "{'version':'1'}", "![json.exception.parse_error.101]"},
      {"cut short", R"({"files":[{"path":"a"})", "![json.exception.parse_error.101]"},
      {"raw control character in text", "{\"version\":\"a\nb\"}", "![json.exception.parse_error.101]"},
      {"bad escape", R"({"version":"\x41"})", "![json.exception.parse_error.101]"},
      {"non-breaking space around the value", "\u00a0{}", "![json.exception.parse_error.101]"},
      // A syntax error is reported even after a value of the wrong kind.
      {"syntax error after a wrong kind", R"({"version":1,})", "![json.exception.parse_error.101]"},
  };
  runTable(cases, parseManifest);
}

// Bad UTF-8 inside a string does not fail the parse: the bad bytes become U+FFFD, one for each
// byte in these rows, so the two bytes e2 82 give two and ed a0 80 gives three. A surrogate escape
// without its partner gives one. Outside strings a bad byte remains a syntax error.
TEST(ParseManifest, ReadsMalformedTextInStringsAsReplacementCharacters) {
  const std::vector<ReadCase> cases = {
      {"bad byte",
       "{\"version\":\"a\xff"
       "b\"}",
       "app_id= version=a\ufffdb created_at= files=[] self=none"},
      {"cut-short sequence", "{\"version\":\"\xe2\x82\"}",
       "app_id= version=\ufffd\ufffd created_at= files=[] self=none"},
      {"encoded surrogate", "{\"version\":\"\xed\xa0\x80\"}",
       "app_id= version=\ufffd\ufffd\ufffd created_at= files=[] self=none"},
      {"lone high surrogate escape", R"({"version":"\ud800"})",
       "app_id= version=\ufffd created_at= files=[] self=none"},
      {"high surrogate before a letter", R"({"version":"\uD800\u0041"})",
       "app_id= version=\ufffdA created_at= files=[] self=none"},
      {"lone low surrogate escape", R"({"version":"\udc00x"})",
       "app_id= version=\ufffdx created_at= files=[] self=none"},
      {"two highs then a low", R"({"version":"\ud800\ud800\udc00"})",
       "app_id= version=\ufffd\U00010000 created_at= files=[] self=none"},
      {"escaped backslash before u", R"({"version":"\\ud800"})",
       "app_id= version=\\ud800 created_at= files=[] self=none"},
      {"escaped quote before a bad byte",
       "{\"version\":\"a\\\"\xff"
       "\"}",
       "app_id= version=a\"\ufffd created_at= files=[] self=none"},
      {"bad byte in a key: no field", "{\"versio\xff\":\"1\"}", kEmpty},
      {"bad byte outside strings", "{\"version\":\"1\"}\xff", "![json.exception.parse_error.101]"},
  };
  runTable(cases, parseManifest);
}

// A number too large or too small for a double is still good JSON. Under an unknown key it is
// skipped, and it becomes an error only where a known field wants an integer or text.
TEST(ParseManifest, TakesNumbersOfAnySizeAsWellFormed) {
  // A 1 followed by 400 zeros, far above the largest double of about 1.8e308.
  const std::string huge = "1" + std::string(400, '0');
  // Errors must repeat the number exactly as written, all 401 digits included, so the original
  // text has to survive the parse. 1e-999 would round to 0 as a double and is refused all the
  // same. In 1e999.5 the point after the exponent breaks the JSON grammar, so that row wants a
  // syntax error.
  const std::vector<ReadCase> cases = {
      {"huge numbers under unknown keys",
       R"({"x":1e999,"y":[-1E+999,)" + huge + R"(,-)" + huge + R"(.5],"z":{"a":0e0}})", kEmpty},
      {"tiny numbers under unknown keys", R"({"x":1e-999,"y":0.0000e400,"z":-0.0})", kEmpty},
      {"huge number as integer", R"({"x":0e0,"files":[{"size":1e999}]})",
       R"(!cannot read number 1e999 as integer for field "files[0].size")"},
      {"huge integer as integer", R"({"self":{"size":)" + huge + "}}", "!cannot read number " + huge + " as integer"},
      {"huge number as text", R"({"version":-)" + huge + ".0e5}", "!cannot read number -" + huge + ".0e5 as text"},
      {"tiny number as integer", R"({"self":{"size":1e-999}})", "!cannot read number 1e-999 as integer"},
      {"huge number followed by junk", R"({"x":1e999.5})", "![json.exception.parse_error.101]"},
      {"looks like a number in a string", R"({"version":"1e999"})",
       "app_id= version=1e999 created_at= files=[] self=none"},
  };
  runTable(cases, parseManifest);
}

TEST(ParseManifest, LimitsNestingDepth) {
  // The outer object counts as one level, so `depth` - 1 arrays go inside it: nested(10000) is an
  // object around 9999 arrays. `depth` must be at least 2, since with 1 no value would follow the
  // key.
  const auto nested = [](int depth) {
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  Result<Manifest> deepest = parseManifest(nested(10000));
  EXPECT_TRUE(deepest.ok()) << deepest.error().message();
  // One array more than the deepest text accepted above, which fixes the limit to the exact level.
  Result<Manifest> tooDeep = parseManifest(nested(10001));
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().message(), "exceeded max depth of 10000 nested values");
  // These brackets are never closed, so the text is broken JSON too. The depth message is wanted
  // nonetheless, so the limit has to act before the end of the text is reached.
  Result<Manifest> farTooDeep = parseManifest(std::string(1000000, '['));
  ASSERT_FALSE(farTooDeep.ok());
  EXPECT_EQ(farTooDeep.error().message(), "exceeded max depth of 10000 nested values");
}

// This test has its own loop because dump leaves the chunking record out. Error messages are
// compared whole here, not by their start as in runTable.
TEST(ParseManifest, ReadsTheChunkingRecord) {
  struct Case {
    const char* json;
    const char* want;  // the record as "algorithm/gear/min/avg/max", "none", or the error
  } cases[] = {
      {R"({"chunking": {"algorithm": "norv-gear-cdc", "gear_table": 1, "min_size": 262144,
          "avg_size": 1048576, "max_size": 4194304}})",
       "norv-gear-cdc/1/262144/1048576/4194304"},
      {R"({"Chunking": {"ALGORITHM": "x", "Min_Size": 5, "future": [1, 2]}})", "x/0/5/0/0"},
      {R"({"chunking": null})", "none"},
      {R"({})", "none"},
      {R"({"chunking": {}})", "/0/0/0/0"},
      {R"({"chunking": {"min_size": "262144"}})",
       "cannot read string \"262144\" as integer for field \"chunking.min_size\""},
      {R"({"chunking": {"algorithm": 7}})", "cannot read number 7 as text for field \"chunking.algorithm\""},
      {R"({"chunking": [1]})", "cannot read array as object for field \"chunking\""},
      {R"({"chunking": {"max_size": 1.5}})", "cannot read number 1.5 as integer for field \"chunking.max_size\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = parseManifest(c.json);
    std::string got;
    // The three outcomes end up in one string, so a single comparison serves them all. The result
    // must be known to hold a manifest before Chunking is looked at, and Chunking must be present
    // before its fields are read.
    if (!m.ok()) {
      got = m.error().message();
    } else if (!m->Chunking) {
      got = "none";
    } else {
      // Missing keys show as empty text or 0: a record with only the algorithm x and min_size 5
      // gives "x/0/5/0/0", and an empty object gives "/0/0/0/0", which differs from "none".
      const ChunkingInfo& k = *m->Chunking;
      got = k.Algorithm + "/" + std::to_string(k.GearTable) + "/" + std::to_string(k.MinSize) + "/" +
            std::to_string(k.AvgSize) + "/" + std::to_string(k.MaxSize);
    }
    EXPECT_EQ(got, c.want);
  }
}

// The index follows the same reading rules as the manifest: letter case, unknown keys, null and
// wrong kinds behave alike.
TEST(ParseIndex, ReadsTheIndex) {
  // The unknown key "next" holds a "latest" of its own, which must not reach the top-level field:
  // the result is 3, not 9. The HTML row stands for a server that answers with an error page in
  // place of the index, which has to end as a syntax error.
  const std::vector<ReadCase> cases = {
      {"full",
       R"({"latest":"1.2.0","releases":[{"version":"1.2.0","manifest":"manifest-1.2.0.json",
           "created_at":"t"},{"version":"1.1.0"}]})",
       "latest=1.2.0 releases=[{1.2.0 manifest-1.2.0.json t}{1.1.0  }]"},
      {"other letter case", R"({"Latest":"2","RELEASES":[{"Manifest":"m"}]})", "latest=2 releases=[{ m }]"},
      {"empty object", "{}", "latest= releases=[]"},
      {"latest null", R"({"latest":null})", "latest= releases=[]"},
      {"unknown keys", R"({"next":{"latest":"9"},"latest":"3","releases":[{"x":[1]}]})", "latest=3 releases=[{  }]"},
      {"html page", "<html><body>Not Found</body></html>", "![json.exception.parse_error.101]"},
      {"latest as number", R"({"latest":5})", R"(!cannot read number 5 as text for field "latest")"},
      {"releases as object", R"({"releases":{}})", "!cannot read object as list"},
  };
  runTable(cases, parseIndex);
}

// Slashes at the end of the base are dropped, then come "/chunks/", the first two characters of
// the digest, a slash and the whole digest.
TEST(ChunkURL, JoinsBaseAndDigestPrefix) {
  struct Case {
    std::string base;
    std::string hash;
    std::string want;
  };
  // The digest is used as given: ABcd keeps its capitals in both places, and a%2f is neither
  // escaped nor decoded, so its directory is "a%". An empty base gives a path that starts with the
  // slash.
  const Case cases[] = {
      {"https://patch.example/client", "abcdef", "https://patch.example/client/chunks/ab/abcdef"},
      {"https://patch.example/client///", "ABcd", "https://patch.example/client/chunks/AB/ABcd"},
      {"https://patch.example", "ab", "https://patch.example/chunks/ab/ab"},
      {"", "a%2f", "/chunks/a%/a%2f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.hash);
    EXPECT_EQ(chunkURL(c.base, c.hash), c.want);
  }
}

}  // namespace
}  // namespace norv
