// Passing the device list on: the head a device names its list by, and
// which lists a device takes from a peer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "vmr-identity/tests/test_util.h"
#include "peers/trust.h"
#include "vmr/common/files.h"
#include "vmr/identity/wire.h"

namespace vmr::p2p {
namespace {

using identity::testing::seed_of;

// Gives the same key text for the same byte, so a test can name a device by a small number: 1 is
// A, 3 is C, and 5 is a device outside the fixture's list.
std::string key_of(uint8_t b) { return identity::to_hex(identity::SigningKey(seed_of(b)).public_key()); }

// Device D of a person whose list adds A, C and D (D as a member: it holds
// person.pub only).
class ListAdoption : public identity::testing::ScratchDir {
 protected:
  // The device identity is opened first because its key is one of the three listed. The snapshot
  // is taken last, once all three entries are in the file.
  void SetUp() override {
    place_ = IdentityPlace{dir_, std::nullopt};
    auto me = open_device_identity(place_);
    ASSERT_TRUE(me.ok()) << me.message();
    d_ = me->device_key();
    ASSERT_TRUE(identity::ensure_identity_dir(place_.identity_dir()).ok());
    // Only the public half of the person key reaches the disk. The signing half stays in
    // `person_`, so the tests append entries as the person, not as this device.
    ASSERT_TRUE(write_file_atomic(join_path(place_.identity_dir(), "person.pub"),
                                  identity::to_hex(person_.key.public_key()) + "\n", 0600)
                    .ok());
    // D comes third, so whatever is appended next is entry 4, the number the refusals below name.
    for (const std::string& key : {key_of(1), key_of(3), d_}) add(place_.devices_path(), person_, key);
    auto text = read_file(place_.devices_path());
    ASSERT_TRUE(text.ok());
    original_ = *text;
  }

  static void add(const std::string& path, const identity::PersonKey& by, const std::string& key,
                  identity::Op op = identity::Op::add) {
    // A fatal assertion ends only this helper: the test is marked failed, but the caller goes on.
    auto e = identity::append_signed_entry(path, by, op, key, "dev", identity::Kind::reader);
    ASSERT_TRUE(e.ok()) << e.message();
  }
  // D's list with `more` appended (the entries appended by `more` itself
  // may be signed by any key), as the rows a peer sends.
  Json rows_after(const std::function<void(const std::string& path)>& more) {
    // The peer's list is built in a file of its own, rewritten from the snapshot on each call. The
    // device's list stays as it was until adopt_device_list runs, and no case sees another's
    // entries.
    const std::string path = join_path(dir_, "other.jsonl");
    (void)write_file_atomic(path, original_, 0600);
    more(path);
    return rows_of(path);
  }
  static Json rows_of(const std::string& path) {
    Json rows = Json::array();
    auto entries = identity::read_entries(path);
    EXPECT_TRUE(entries.ok()) << entries.message();
    for (const auto& e : *entries) rows.push_back(identity::entry_to_json(e));
    return rows;
  }
  // A file that cannot be read yields a text unlike any list, so the comparison fails with a
  // readable value.
  std::string list_text() const {
    auto t = read_file(place_.devices_path());
    return t.ok() ? *t : "<missing>";
  }

  IdentityPlace place_;
  identity::PersonKey person_{identity::SigningKey(seed_of(9))};
  std::string d_;
  std::string original_;
};

// Offers one list after another to a device that starts from the same three entries each time, and
// checks both the answer and the file left behind. Being no newer is an ordinary false result,
// while a list that is refused gives an error with its reason.
TEST_F(ListAdoption, OnlyANewerVerifiedListThatKeepsThisDeviceIsTaken) {
  const identity::PersonKey stranger{identity::SigningKey(seed_of(8))};
  const std::string c = key_of(3);
  struct Case {
    const char* what;
    // A function, not ready-made rows, so the files a case needs are written only when its turn
    // comes.
    std::function<Json()> rows;
    std::string outcome;  // "taken", "not newer", or the refusal
  };
  const Case cases[] = {
      {"one revocation more", [&] { return rows_after([&](auto& p) { add(p, person_, c, identity::Op::revoke); }); },
       "taken"},
      {"the same list", [&] { return rows_after([](auto&) {}); }, "not newer"},
      {"a shorter list",
       [&] {
         Json rows = rows_after([](auto&) {});
         // Two of the three known rows remain, a correct beginning of the device's own list, so
         // this is not an error.
         rows.as_array().pop_back();
         return rows;
       },
       "not newer"},
      {"a revocation signed by another key",
       [&] {
         Json rows = rows_after([](auto&) {});
         // Built by hand with sequence number 4, which follows the three entries present. The
         // signing text is taken while the signature is still empty, and the stranger's signature
         // is filled in after that.
         identity::Entry e{identity::Op::revoke, c, "dev", identity::Kind::reader, "1-4", 4, ""};
         e.sig = identity::to_hex(stranger.key.sign(identity::entry_signing_text(e)));
         rows.push_back(identity::entry_to_json(e));
         return rows;
       },
       "entry 4 is not signed by this person key"},
      {"a revocation whose signature was altered",
       [&] {
         Json rows = rows_after([&](auto& p) { add(p, person_, c, identity::Op::revoke); });
         Json& last = rows.as_array().back();
         std::string sig = last.find("sig")->as_string();
         // A '0' becomes '1' and any other character becomes '0', so the signature always changes
         // but keeps its length and stays hex.
         sig[10] = sig[10] == '0' ? '1' : '0';
         last.set("sig", Json(sig));
         return rows;
       },
       "entry 4 is not signed by this person key"},
      {"an unsigned revocation",
       [&] {
         Json rows = rows_after([&](auto& p) { add(p, person_, c, identity::Op::revoke); });
         Json bare = Json::object();
         // Copies every field except `sig`. The row then fails while it is being read, which is
         // why the refusal names a missing field and not a wrong signer.
         for (const char* k : {"op", "device_key", "name", "kind", "hlc", "seq"})
           bare.set(k, *rows.as_array().back().find(k));
         rows.as_array().back() = bare;
         return rows;
       },
       "device list row: missing field `sig`"},
      {"a list revoking this device",
       [&] { return rows_after([&](auto& p) { add(p, person_, d_, identity::Op::revoke); }); },
       "that list does not carry this device: that device was revoked"},
      {"a list that went another way",
       [&] {
         const std::string path = join_path(dir_, "fork.jsonl");
         // Four entries signed by the right person, with D still among them, so neither length,
         // signer nor membership is the obstacle. Its third entry adds device 5 where the device's
         // own list adds D, so it cannot be a continuation.
         for (const std::string& key : {key_of(1), key_of(3), key_of(5), d_}) add(path, person_, key);
         return rows_of(path);
       },
       "that list does not continue the one this computer has"},
      {"4097 rows",
       [&] {
         Json rows = Json::array();
         // The rows are empty objects, which would be refused for missing fields if they were
         // read. The expected message shows that the length is checked before that.
         for (int i = 0; i < 4097; ++i) rows.push_back(Json::object());
         return rows;
       },
       "that device list is implausibly long (4097 entries)"},
      {"no list", [] { return Json("rows"); }, "no device list came back"},
  };
  for (const Case& k : cases) {
    // Puts the three-entry list back, since a case that is taken replaces the file.
    ASSERT_TRUE(write_file_atomic(place_.devices_path(), original_, 0600).ok());
    Json rows = k.rows();
    Result<bool> taken = adopt_device_list(place_, rows);
    // Folds the three possible results into one string: an error gives its message, true gives
    // "taken" and false gives "not newer".
    const std::string outcome = !taken.ok() ? taken.message() : *taken ? "taken" : "not newer";
    EXPECT_EQ(outcome, k.outcome) << k.what;
    if (outcome == "taken") {
      // Rewritten whole in the file's own line form.
      std::string expected;
      for (const Json& row : rows.as_array()) {
        // Each row is turned into an entry and written by the entry writer, so the file is
        // compared with that form and not with the JSON as it arrived.
        identity::entry_write_json(*identity::entry_from_json(row), expected);
        expected += "\n";
      }
      EXPECT_EQ(list_text(), expected) << k.what;
      struct stat st;
      ASSERT_EQ(::stat(place_.devices_path().c_str(), &st), 0);
      // The mask leaves the permission bits alone; the rewritten file must still be readable and
      // writable by its owner only.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The list that gets taken is the one revoking C, so C must be off the list now while D is
      // still on it.
      EXPECT_FALSE(is_peer_on_list(place_, c));
      EXPECT_TRUE(is_peer_on_list(place_, d_));
    } else {
      // Without adoption the file must be unchanged byte for byte, not merely equal in meaning.
      EXPECT_EQ(list_text(), original_) << k.what;
    }
  }
}

// Checks the head of a sound list, then how two heads compare, and last a damaged list. The damage
// comes at the end because it overwrites the file the earlier steps read.
TEST_F(ListAdoption, HeadsNameTheListByLengthAndLastSignature) {
  std::optional<Json> head = device_list_head(place_);
  ASSERT_TRUE(head);
  auto entries = identity::read_entries(place_.devices_path());
  ASSERT_TRUE(entries.ok());
  // Comparing the whole text also fixes the order of the keys and rules out further fields.
  EXPECT_EQ(to_json_text(*head), "{\"rows\":3,\"sig\":\"" + entries->back().sig + "\"}");
  auto rows = device_list_rows(place_);
  ASSERT_TRUE(rows.ok()) << rows.message();
  EXPECT_EQ(rows->as_array().size(), 3u);

  const std::string sig = entries->back().sig;
  struct Case {
    std::string theirs;  // "" = no head at all
    bool differ;
  };
  // A different count or a different signature is enough on its own to differ. A head of the wrong
  // shape counts as no difference, just like an absent one.
  const Case cases[] = {
      {"", false},
      {"{\"rows\":3,\"sig\":\"" + sig + "\"}", false},
      {"{\"rows\":4,\"sig\":\"" + sig + "\"}", true},
      {"{\"rows\":3,\"sig\":\"00\"}", true},
      {"{\"rows\":\"3\",\"sig\":\"00\"}", false},  // names no list
      {"{\"rows\":4}", false},
      {"[4]", false},
  };
  for (const Case& k : cases) {
    std::optional<Json> theirs;
    // An empty text leaves `theirs` unset, so the comparison gets a null pointer and not a JSON
    // value.
    if (!k.theirs.empty()) theirs = *parse_json_text(k.theirs);
    EXPECT_EQ(device_list_heads_differ(head, theirs ? &*theirs : nullptr), k.differ) << k.theirs;
  }
  // No list of its own: any head names another list.
  const Json any = *parse_json_text("{\"rows\":1,\"sig\":\"ab\"}");
  EXPECT_TRUE(device_list_heads_differ(std::nullopt, &any));

  // A list that does not verify has no head and is not sent.
  ASSERT_TRUE(write_file_atomic(place_.devices_path(), original_.substr(0, original_.size() - 20) + "0\"}\n", 0600).ok());
  // The write above took 20 bytes off the end and put 4 back, so the last entry is 16 bytes short.
  // One bad entry is enough to withhold both the head and the rows.
  EXPECT_FALSE(device_list_head(place_));
  EXPECT_FALSE(device_list_rows(place_).ok());
}

}  // namespace
}  // namespace vmr::p2p
