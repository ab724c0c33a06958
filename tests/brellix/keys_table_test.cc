/*
 * Checks the keys file from both ends: text parsed into entries and looked up by key, and lines
 * written by the add command and read back. Parsing and loading yield either a table or an error,
 * and the error messages are compared with fixed text, so a reworded message has to be changed
 * here too. Tests that touch the disk work in a temporary directory of their own, and command-line
 * tests pass in an empty environment. The two hash constants are the state the parsing tests
 * share.
 */
#include "keys_table.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "child_process.h"
#include "keys_command.h"

namespace brellix {
namespace keys_table_test {

// Well formed but made up: 64 equal hex digits satisfy the parser without belonging to a known
// key.
const std::string alice_hash = "sha256:" + std::string(64, 'a');
// Upper case on purpose, so that parsing this line also shows that hex digits are read in either
// case.
const std::string bob_hash = "sha256:" + std::string(64, 'B');

TEST(KeysTable, ReadsNamesFlagsAndLimitsAndSkipsComments) {
  // One text covers a comment line, an empty line, leading spaces, a run of spaces before a
  // trailing comment, and a tab as separator.
  auto table = KeysTable::parse("# the team\n\n  alice " + alice_hash + " rpm=2   # two a minute\r\nbob\t" + bob_hash +
                                " admin\n");
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->entries().size(), 2u);
  EXPECT_EQ(table->entries()[0].name, "alice");
  EXPECT_EQ(table->entries()[0].rpm, 2u);
  EXPECT_FALSE(table->entries()[0].admin);
  EXPECT_EQ(table->entries()[1].name, "bob");
  EXPECT_TRUE(table->entries()[1].admin);
  // Zero stands for a limit the line doesn't give, which is why a written rpm=0 is refused as a
  // fault rather than read as "no limit".
  EXPECT_EQ(table->entries()[1].rpm, 0u);
  // The first two digits, "BB", make one byte: 0xbb.
  EXPECT_EQ(table->entries()[1].hash[0], 0xbb);
}

// A wrong line is named by its number and its fault, never by what it holds: a key pasted into
// the file by mistake must not reach the log.
TEST(KeysTable, BrokenLinesAreNamedWithoutTheirContent) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Stands in two places below, as the second field and as an unknown third one, since a misplaced
  // key could end up in either.
  const std::string secret = "sk-pasted-by-mistake-123";
  const Case cases[] = {
      {"alice " + secret + "\n", "line 1: the second field must be sha256: and 64 hex digits (brellix keys hash makes it)"},
      {"# x\nalice\n", "line 2: the second field must be sha256: and 64 hex digits (brellix keys hash makes it)"},
      {"alice sha256:" + std::string(63, 'a') + "\n",
       "line 1: the second field must be sha256: and 64 hex digits (brellix keys hash makes it)"},
      {"alice sha256:" + std::string(63, 'a') + "g\n",
       "line 1: the second field must be sha256: and 64 hex digits (brellix keys hash makes it)"},
      {"alice " + alice_hash + " rpm=0\n", "line 1: rpm= takes a positive number of requests a minute"},
      {"alice " + alice_hash + " rpm=x\n", "line 1: rpm= takes a positive number of requests a minute"},
      {"alice " + alice_hash + " " + secret + "\n", "line 1: field 3 is none of admin, rpm=N, streams=N, tpm=N, tokens_day=N and tokens_month=N"},
      {"alice " + alice_hash + " streams=0\n", "line 1: streams= takes a positive number of streams open at once"},
      {"alice " + alice_hash + " tpm=0\n", "line 1: tpm= takes a positive number of tokens a minute"},
      {"alice " + alice_hash + " tokens_day=1e6\n", "line 1: tokens_day= takes a positive number of tokens a day"},
      {"# x\nalice " + alice_hash + " tokens_month=-5\n", "line 2: tokens_month= takes a positive number of tokens a month"},
      {"alice " + alice_hash + " tokens_week=5\n",
       "line 1: field 3 is none of admin, rpm=N, streams=N, tpm=N, tokens_day=N and tokens_month=N"},
      {"alice " + alice_hash + "\nalice " + bob_hash + "\n", "line 2: a name given twice"},
      {"alice " + alice_hash + "\nbob " + alice_hash + "\n", "line 2: a key given twice"},
      {"al\x01ice " + alice_hash + "\n", "line 1: a name is 1 to 64 letters, digits, '.', '_', '@' or '-'"},
      {"al\"ice{x} " + alice_hash + "\n", "line 1: a name is 1 to 64 letters, digits, '.', '_', '@' or '-'"},
      {std::string(65, 'a') + " " + alice_hash + "\n", "line 1: a name is 1 to 64 letters, digits, '.', '_', '@' or '-'"},
  };
  for (const Case& c : cases) {
    auto table = KeysTable::parse(c.text);
    ASSERT_FALSE(table) << c.text;
    EXPECT_EQ(table.error().message(), c.message);
    // Says outright what the exact match above implies, so that a message later changed to quote
    // the field fails here even if its expected text is changed along with it.
    EXPECT_EQ(table.error().message().find(secret), std::string::npos);
  }
}

TEST(KeysTable, NamesAreWordsALabelCanCarry) {
  for (std::string_view name : {"a", "alice.smith@example.com", "bob_2-x", "ALICE"}) {
    EXPECT_TRUE(valid_caller_name(name)) << name;
  }
  // "#frank" would start a comment in the file and "al ice" would split into two fields. The bytes
  // c3 a9 are a UTF-8 letter: letters outside ASCII don't count.
  for (std::string_view name : {"", "#frank", "al ice", "al\"ice", "caf\xc3\xa9", "a/b", "a{b}"}) {
    EXPECT_FALSE(valid_caller_name(name)) << name;
  }
  EXPECT_TRUE(valid_caller_name(std::string(64, 'x')));
  EXPECT_FALSE(valid_caller_name(std::string(65, 'x')));
}

// 40,000 callers: the duplicate checks must not compare every line with every other.
TEST(KeysTable, AManyLinedFileReadsWholeAndStillFindsTwiceGivenNames) {
  std::string text;
  // Hashing the index gives each line a different key, so no repeated key can stop the parse
  // before the end.
  for (int i = 0; i < 40000; ++i) text += "caller-" + std::to_string(i) + " " + key_hash_field(std::to_string(i)) + " streams=2\n";
  auto table = KeysTable::parse(text);
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_EQ(table->entries().size(), 40000u);
  EXPECT_EQ(table->entries().back().streams, 2u);
  auto twice = KeysTable::parse(text + "caller-7 " + key_hash_field("new") + "\n");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "line 40001: a name given twice");
}

// Whoever may write the keys file may give themselves a key.
TEST(KeysTable, AFileOthersMayWriteIsRefused) {
  testing::TempDir dir(std::filesystem::temp_directory_path().string());
  std::string path = dir.file("keys");
  ASSERT_TRUE(add_key(path, "alice", false, 0));
  // Writable by the group, by others, and by both. chmod sets these bits whatever the umask is.
  for (mode_t mode : {0620, 0602, 0666}) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    auto table = KeysTable::load(path);
    ASSERT_FALSE(table) << mode;
    EXPECT_NE(table.error().message().find("make it private with `chmod go-w " + path + "`"), std::string::npos)
        << table.error().message();
  }
  // Being readable by others doesn't matter to the loader; write permission is what it refuses.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  EXPECT_TRUE(KeysTable::load(path));
}

TEST(KeysTable, FindsTheCallerByTheirKeysHash) {
  // The SHA-256 of "hello", as sha256sum prints it.
  EXPECT_EQ(key_hash_field("hello"), "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  auto table = KeysTable::parse("alice " + key_hash_field("key-a") + "\nbob " + key_hash_field("key-b") + "\n");
  ASSERT_TRUE(table) << table.error().message();
  struct Case {
    std::string key;
    const char* name;
  };
  // The key is matched exactly as given: "key-a " with its trailing space hashes differently and
  // finds nobody, and so does an empty key.
  const Case cases[] = {{"key-a", "alice"}, {"key-b", "bob"}, {"key-c", nullptr}, {"", nullptr}, {"key-a ", nullptr}};
  for (const Case& c : cases) {
    const KeyEntry* entry = table->find(c.key);
    if (c.name == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.key;
    } else {
      ASSERT_NE(entry, nullptr) << c.key;
      EXPECT_EQ(entry->name, c.name);
    }
  }
}

TEST(KeysTable, AddMakesAKeyAppendsItsLineToAPrivateFileAndKeepsNothingElse) {
  testing::TempDir dir(std::filesystem::temp_directory_path().string());
  std::string path = dir.file("keys");
  // The arguments after the name are the admin flag and the rpm limit; a limit of 0 writes no
  // field, as bob's line shows below.
  auto alice = add_key(path, "alice", false, 2);
  ASSERT_TRUE(alice) << alice.error().message();
  auto bob = add_key(path, "bob", true, 0);
  ASSERT_TRUE(bob) << bob.error().message();
  EXPECT_NE(*alice, *bob);
  EXPECT_EQ(alice->size(), 4u + 64u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = testing::read_file(path);
  EXPECT_EQ(text, "alice " + key_hash_field(*alice) + " rpm=2\nbob " + key_hash_field(*bob) + " admin\n");
  // The file holds the hash alone, so the returned string is where the caller gets the key itself.
  EXPECT_EQ(text.find(*alice), std::string::npos);

  auto table = KeysTable::load(path);
  ASSERT_TRUE(table) << table.error().message();
  ASSERT_NE(table->find(*bob), nullptr);
  EXPECT_TRUE(table->find(*bob)->admin);

  auto again = add_key(path, "alice", false, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "keys file " + path + " already has a key for alice");

  // A name the file would read as a comment, or could not read at all, gets no key.
  for (std::string_view name : {"#frank", "frank smith"}) {
    auto refused = add_key(path, name, false, 0);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(),
              "name \"" + std::string(name) + "\" must be 1 to 64 letters, digits, '.', '_', '@' or '-'");
  }
  auto carol = add_key(path, "carol", false, 0, 3);
  ASSERT_TRUE(carol);
  EXPECT_TRUE(testing::read_file(path).ends_with("carol " + key_hash_field(*carol) + " streams=3\n"));
}

// Token limits go past 4 billion (a team's month), and what `keys add` writes reads back the same.
TEST(KeysTable, TokenLimitsAreWrittenByKeysAddAndReadBack) {
  testing::TempDir dir(std::filesystem::temp_directory_path().string());
  std::string path = dir.file("keys");
  // Mixes "--option value" with "--option=value", as both forms must parse. The views point into
  // path, which has to outlive them.
  std::vector<std::string_view> args = {"add", "alice", "--keys-file", path, "--rpm", "3", "--tpm", "40000",
                                        "--tokens-day=2000000", "--tokens-month", "90000000000"};
  EnvLookup no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto command = parse_keys_command(args, no_env);
  ASSERT_TRUE(command) << command.error().message();
  auto key = run_keys_command(*command, "");
  // The output is the key and a newline; the newline is cut off below before hashing, or the hash
  // would not match the file.
  ASSERT_TRUE(key) << key.error().message();
  std::string text = testing::read_file(path);
  EXPECT_EQ(text, "alice " + key_hash_field(key->substr(0, key->size() - 1)) +
                      " rpm=3 tpm=40000 tokens_day=2000000 tokens_month=90000000000\n");
  auto table = KeysTable::parse(text + "bob " + bob_hash + " tokens_day=7\n");
  ASSERT_TRUE(table) << table.error().message();
  const KeyEntry& alice = table->entries()[0];
  EXPECT_EQ(alice.rpm, 3u);
  EXPECT_EQ(alice.tokens.tpm, 40000u);
  EXPECT_EQ(alice.tokens.day, 2000000u);
  // Needs more than 32 bits: cut to that width, 90000000000 would come back as 4100654080.
  EXPECT_EQ(alice.tokens.month, 90000000000u);
  const KeyEntry& bob = table->entries()[1];
  EXPECT_EQ(bob.tokens.day, 7u);
  EXPECT_EQ(bob.tokens.tpm, 0u);
  EXPECT_EQ(bob.tokens.month, 0u);
}

TEST(KeysCommand, UsageErrors) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // In the --streams case "-1" is taken as the option's value, not as another option, so the
  // message is about the number.
  const Case cases[] = {
      {{}, "keys needs a command: add NAME --keys-file PATH, or hash"},
      {{"remove", "alice"}, "unknown keys command \"remove\"; expected add or hash"},
      {{"add", "alice"}, "keys add needs --keys-file PATH (or BRELLIX_KEYS_FILE)"},
      {{"add", "--keys-file", "k"}, "keys add takes one NAME"},
      {{"add", "alice", "--keys-file", "k", "--rpm", "0"}, "invalid --rpm \"0\": expected a positive number"},
      {{"hash", "extra"}, "unexpected argument \"extra\""},
      {{"add", "alice", "--keys-file"}, "option --keys-file needs a value"},
      {{"add", "alice", "--keys-file", "k", "--streams", "-1"}, "invalid --streams \"-1\": expected a positive number"},
      {{"add", "alice", "--keys-file", "k", "--tpm", "0"}, "invalid --tpm \"0\": expected a positive number"},
      {{"add", "alice", "--keys-file", "k", "--tokens-day", "2M"}, "invalid --tokens-day \"2M\": expected a positive number"},
      {{"add", "alice", "--keys-file", "k", "--tokens-month"}, "option --tokens-month needs a value"},
  };
  // With a real environment, a BRELLIX_KEYS_FILE set on the machine could supply the path and hide
  // the missing --keys-file error.
  EnvLookup no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  for (const Case& c : cases) {
    auto command = parse_keys_command(c.args, no_env);
    ASSERT_FALSE(command) << c.message;
    EXPECT_EQ(command.error().message(), c.message);
  }
  // The newline that ends the input is not part of the key: the result is the digest of "hello"
  // without it.
  auto hashed = run_keys_command(KeysCommand{.kind = KeysCommand::Kind::Hash}, "hello\n");
  ASSERT_TRUE(hashed);
  EXPECT_EQ(*hashed, "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\n");
}

}  // namespace keys_table_test
}  // namespace brellix
