/*
 * Compares the JSON written for asset, library and tag records with exact texts, which pins key
 * order, spacing and the way unset values appear. The string writer is also compared with the JSON
 * library on awkward bytes.
 */
#include "records.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/json.hpp"

namespace corvel::test {
namespace {

TEST(Records, JsonOrderAndNulls) {
  AssetRecord a;
  a.id = "id1";
  a.library_id = 3;
  a.rel_path = "子/x.png";
  a.name = "x.png";
  a.ext = "png";
  a.kind = "image";
  // A negative size is written as the number it is, whereas an unset width or colour becomes null.
  a.size = -1;
  EXPECT_EQ(to_json_text(a),
            R"({"id":"id1","library_id":3,"rel_path":"子/x.png","name":"x.png","ext":"png","kind":"image",)"
            R"("size":-1,"mtime":0,"ctime":0,"width":null,"height":null,"duration_ms":null,"favorite":false,)"
            R"("missing":false,"created_at":0,"tags":[],"color":null,"color_family":null})");
  a.tags.push_back({"t", "n\"q\x01", std::nullopt, 2});
  a.color = "#aabbcc";
  EXPECT_NE(to_json_text(a).find(R"("tags":[{"id":"t","name":"n\"q\u0001","color":null,"count":2}])"),
            std::string::npos);
  LibraryRecord l;
  l.id = 1;
  l.path = "/p";
  l.name = "p";
  EXPECT_EQ(to_json_text(l),
            R"({"id":1,"path":"/p","name":"p","added_at":0,"last_scanned_at":null,"active":false,"asset_count":0})");
  EXPECT_EQ(json_asset_list({}), "[]");
  EXPECT_EQ(json_tag_list({{"a", "b", "c", 1}, {"d", "e", std::nullopt, 0}}),
            R"([{"id":"a","name":"b","color":"c","count":1},{"id":"d","name":"e","color":null,"count":0}])");
  // Our writer and the library agree on every byte class, invalid UTF-8 included.
  const std::string odd = std::string("a\x7f\x1f\\/\xe4\xb8\xad\xff\xc3(", 12);
  // The length 12 counts the eleven bytes spelled out plus the literal's closing NUL, so a zero
  // byte is compared too. \xff can never occur in UTF-8, and \xc3 lacks its second byte.
  std::string mine;
  append_json_string(mine, odd);
  EXPECT_EQ(mine, dump_compact(json(odd)));
}

}  // namespace
}  // namespace corvel::test
