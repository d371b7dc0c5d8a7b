#include "base/json.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

struct Item {
  std::string name;
  int64_t count = 0;
  bool operator==(const Item&) const = default;
};
void bindJson(JsonReader& r, Item& v) { r.field("name", v.name).field("count", v.count); }
std::string_view jsonTypeName(const Item&) { return "Item"; }

struct Rec {
  std::string name;
  int64_t count = 0;
  bool enabled = false;
  std::map<std::string, std::string> urls;
  std::map<std::string, std::map<std::string, std::string>> nested;
  std::vector<Item> items;
  std::map<std::string, Item> byID;
  std::vector<std::string> tags;
  bool operator==(const Rec&) const = default;
};
void bindJson(JsonReader& r, Rec& v) {
  r.field("name", v.name)
      .field("count", v.count)
      .field("enabled", v.enabled)
      .field("urls", v.urls)
      .field("nested", v.nested)
      .field("items", v.items)
      .field("by_id", v.byID)
      .field("tags", v.tags);
}
std::string_view jsonTypeName(const Rec&) { return "Rec"; }

std::string nestedArrays(int depth) {
  return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(JsonRead, Rules) {
  const auto rec = [](auto fill) {
    Rec r;
    fill(r);
    return r;
  };
  struct Case {
    std::string text;
    Rec want;
  } cases[] = {
      {"{}", {}},
      {"null", {}},
      {" {} \n", {}},
      {R"({"name":"a","count":-7,"enabled":true})", rec([](Rec& r) {
         r.name = "a";
         r.count = -7;
         r.enabled = true;
       })},
      // Exact or any letter case; the later of two matching members wins.
      {R"({"NAME":"x"})", rec([](Rec& r) { r.name = "x"; })},
      {R"({"nAmE":"x","name":"y"})", rec([](Rec& r) { r.name = "y"; })},
      {R"({"name":"y","Name":"x"})", rec([](Rec& r) { r.name = "x"; })},
      // Characters that fold onto ASCII letters match as those letters.
      {"{\"tag\u017F\":[\"a\"],\"\u0130tems\":[{}],\"\u0131TEMS\":[{},{}]}", rec([](Rec& r) {
         r.tags = {"a"};
         r.items = {Item{}, Item{}};
       })},
      {"{\"\u212Aount\":1,\"n\u00c4me\":\"x\"}", {}},
      {R"({"na_me":"x","nam":"y","names":"z"})", {}},
      {R"({"other":[1,{"x":null}],"more":{"name":5}})", {}},
      // Null leaves a field as it is.
      {R"({"name":null,"count":null,"enabled":null,"urls":null,"items":null})", {}},
      {R"({"name":"a","name":null})", rec([](Rec& r) { r.name = "a"; })},
      {R"({"name":"a","name":"b"})", rec([](Rec& r) { r.name = "b"; })},
      // A repeated map member adds to what the first one gave.
      {R"({"urls":{"a":"1"},"urls":{"b":"2"},"Urls":{"a":"3"}})", rec([](Rec& r) {
         r.urls = {{"a", "3"}, {"b", "2"}};
       })},
      {R"({"count":9223372036854775807})",
       rec([](Rec& r) { r.count = std::numeric_limits<int64_t>::max(); })},
      {R"({"count":-9223372036854775808})",
       rec([](Rec& r) { r.count = std::numeric_limits<int64_t>::min(); })},
      {R"({"count":-0})", {}},
      {R"({"urls":{"b":"2","a":"1","c":null}})", rec([](Rec& r) {
         r.urls = {{"a", "1"}, {"b", "2"}, {"c", ""}};
       })},
      {R"({"urls":{"a":"1"},"URLS":null})", {}},
      {R"({"nested":{"c":{"p":"u"},"d":null,"e":{}}})", rec([](Rec& r) {
         r.nested = {{"c", {{"p", "u"}}}, {"d", {}}, {"e", {}}};
       })},
      {R"({"items":[{"name":"a"},null,{"count":2,"x":1}]})", rec([](Rec& r) {
         r.items = {{"a", 0}, {}, {"", 2}};
       })},
      {R"({"by_id":{"x":{"count":3},"y":null}})", rec([](Rec& r) {
         r.byID = {{"x", {"", 3}}, {"y", {}}};
       })},
      {R"({"tags":["a",null,"c"]})", rec([](Rec& r) {
         r.tags = {"a", "", "c"};
       })},
      {R"({"tags":[]})", {}},
      // Bytes that are not UTF-8 read as U+FFFD, one per byte.
      {"{\"name\":\"a\xff\xe2\x80z\"}",
       rec([](Rec& r) { r.name = "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"; })},
      {"{\"name\":\"\\u00e9\\ud83d\\ude00<\"}", rec([](Rec& r) { r.name = "\u00e9\U0001F600<"; })},
      {nestedArrays(kMaxJsonDepth), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    Rec got;
    const Status s = decodeJson(c.text, got);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonRead, Failures) {
  struct Case {
    std::string text;
    std::string want;  // the message, or a part of it for parse errors
    bool exact = true;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into field name of type string"},
      {R"({"Name":true})", "json: cannot unmarshal bool into field name of type string"},
      {R"({"count":"1"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1.0 into field count of type int64"},
      {R"({"count":1e3})", "into field count of type int64", false},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"({"count":-9223372036854775809})", "into field count of type int64", false},
      {R"({"count":18446744073709551616})", "into field count of type int64", false},
      {R"({"enabled":"true"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"enabled":1})", "json: cannot unmarshal number into field enabled of type bool"},
      {R"({"urls":[]})", "json: cannot unmarshal array into field urls of type map[string]string"},
      {R"({"urls":{"a":1}})", "json: cannot unmarshal number into field urls.a of type string"},
      {R"({"nested":{"c":"x"}})",
       "json: cannot unmarshal string into field nested.c of type map[string]string"},
      {R"({"nested":{"c":{"p":{}}}})",
       "json: cannot unmarshal object into field nested.c.p of type string"},
      {R"({"items":{}})", "json: cannot unmarshal object into field items of type []Item"},
      {R"({"items":[{},1]})", "json: cannot unmarshal number into field items[1] of type Item"},
      {R"({"items":[{"count":"2"}]})",
       "json: cannot unmarshal string into field items[0].count of type int64"},
      {R"({"by_id":{"x":[]}})", "json: cannot unmarshal array into field by_id.x of type Item"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into field tags[0] of type string"},
      {"[]", "json: cannot unmarshal array into value of type Rec"},
      {R"("x")", "json: cannot unmarshal string into value of type Rec"},
      {"1", "json: cannot unmarshal number into value of type Rec"},
      {"", "parse error", false},
      {"{", "parse error", false},
      {"{} x", "parse error", false},
      {"{}{}", "parse error", false},
      {R"({"a":1,})", "parse error", false},
      {"{'a':1}", "parse error", false},
      {R"({"a":NaN})", "parse error", false},
      {R"({"a":01})", "parse error", false},
      {"{\"a\":\"x\ny\"}", "parse error", false},
      {"{\"a\":1}\xff", "parse error", false},
      {nestedArrays(kMaxJsonDepth + 1), "exceeded max depth"},
      {std::string(1000000, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 200));
    Rec got;
    const Status s = decodeJson(c.text, got);
    ASSERT_FALSE(s);
    if (c.exact) {
      EXPECT_EQ(s.error().message(), c.want);
    } else {
      EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
      EXPECT_EQ(s.error().message().find("[json.exception"), std::string::npos);
    }
  }
}

TEST(JsonRead, BracketsInsideStringsDoNotCountAsNesting) {
  const std::string deepText = R"({"name":")" + std::string(50000, '[') + R"(\"{"})";
  Rec got;
  const Status s = decodeJson(deepText, got);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(got.name, std::string(50000, '[') + "\"{");
}

TEST(JsonWrite, Documents) {
  Json doc;
  doc["name"] = "<x & y>";
  doc["m"] = jsonObject({{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "3"}, {"B", "4"}});
  doc["list"] = jsonArray(std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  doc["absent"] = jsonArray(std::nullopt);
  doc["empty"] = jsonObject({});
  doc["items"] = Json::array({Json{{"n", 1}}, 2, true, nullptr});
  doc["big"] = std::numeric_limits<int64_t>::min();
  setOmitEmpty(doc, "skip_s", std::string());
  setOmitEmpty(doc, "skip_i", int64_t{0});
  setOmitEmpty(doc, "skip_b", false);
  setOmitEmpty(doc, "keep_s", std::string("s"));
  setOmitEmpty(doc, "keep_i", int64_t{-1});
  setOmitEmpty(doc, "keep_b", true);

  EXPECT_EQ(toJson(doc),
            R"({"name":"\u003cx \u0026 y\u003e","m":{"B":"4","a":"1","b":"2","é":"3"},)"
            R"("list":[],"absent":null,"empty":{},"items":[{"n":1},2,true,null],)"
            R"("big":-9223372036854775808,"keep_s":"s","keep_i":-1,"keep_b":true})");
  EXPECT_EQ(toJson(doc, 2), R"({
  "name": "\u003cx \u0026 y\u003e",
  "m": {
    "B": "4",
    "a": "1",
    "b": "2",
    "é": "3"
  },
  "list": [],
  "absent": null,
  "empty": {},
  "items": [
    {
      "n": 1
    },
    2,
    true,
    null
  ],
  "big": -9223372036854775808,
  "keep_s": "s",
  "keep_i": -1,
  "keep_b": true
})");
  EXPECT_EQ(toJson(Json::object(), 2), "{}");
  EXPECT_EQ(toJson(Json::array(), 2), "[]");
  EXPECT_EQ(toJson(Json(nullptr)), "null");
}

TEST(JsonWrite, Strings) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"C:\\App\\tarn.exe", R"("C:\\App\\tarn.exe")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<script>&amp;", R"("\u003cscript\u003e\u0026amp;")"},
      {"下载中 — 完成", "\"下载中 — 完成\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      // Each byte that is not part of valid UTF-8 becomes one \ufffd.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x80", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toJson(Json(c.in)), c.want);
    EXPECT_EQ(toJson(Json::object({{c.in, 1}})), "{" + c.want + ":1}");
  }
}

TEST(JsonWrite, Floats) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.000001, "0.000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(toJson(Json(c.in)), c.want);
  }
}

TEST(JsonWrite, ParsedDocumentRoundTrips) {
  const std::string text = R"({"z":1,"a":[{"k":"v"}],"m":{}})";
  const auto doc = parseJson(text);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(toJson(*doc), text);
}

}  // namespace
}  // namespace tarn
