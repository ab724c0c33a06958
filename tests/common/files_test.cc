#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace varnel {
namespace files_test {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string chain(const Error& error) { return fmt::format("{}", fmt::join(error.chain(), ": ")); }

class PrivateFiles : public ::testing::Test {
 protected:
  testing::UserHome user;
  fs::path dir = user.root / "state";
  fs::path target = user.root / "elsewhere";

  void SetUp() override {
    fs::create_directory(dir);
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_TRUE(write_file(target, "someone else's file\n"));
  }
};

TEST_F(PrivateFiles, ADirectoryMustBeTheUsersOwnAndWritableByNobodyElse) {
  struct Case {
    mode_t mode;
    std::string error;
  } cases[] = {
      {0700, ""},
      {0755, ""},
      {0775, "{} is writable by its group (mode 0775); make it private with `chmod go-w {}`"},
      {0777, "{} is writable by its group and other users (mode 0777); make it private with `chmod go-w {}`"},
      {01733, "{} is writable by its group and other users (mode 1733); make it private with `chmod go-w {}`"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto checked = check_private_dir(dir);
    std::string expected = fmt::format(fmt::runtime(c.error), dir.string(), dir.string());
    EXPECT_EQ(checked ? std::string() : checked.error().message(), expected) << std::oct << c.mode;
  }
  EXPECT_EQ(check_private_dir(target).error().message(), target.string() + " is not a directory");
  EXPECT_EQ(chain(check_private_dir(dir / "missing").error()),
            "checking " + (dir / "missing").string() + ": No such file or directory (os error 2)");
  if (::geteuid() == 0) {
    // Only the superuser can give a directory away.
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
    EXPECT_EQ(check_private_dir(dir).error().message(),
              dir.string() + " belongs to another user (uid 4321); use a directory of your own");
  }
}

// A symbolic link planted under a state file's name would have the program truncate, append to or
// replace whatever it points at.
TEST_F(PrivateFiles, ASymbolicLinkIsRefusedAndItsTargetLeftAlone) {
  const fs::path link = dir / "relay-token";
  fs::create_symlink(target, link);
  const std::string refused = link.string() + " is a symbolic link, which is not followed here";
  for (int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, O_WRONLY | O_CREAT | O_TRUNC}) {
    auto opened = open_private_file(link, flags);
    ASSERT_FALSE(opened) << flags;
    EXPECT_EQ(chain(opened.error()), refused);
  }
  auto replaced = replace_private_file(link, "token");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(chain(replaced.error()), refused);
  EXPECT_EQ(read_private_file(link).error().message(), refused);
  EXPECT_EQ(*read_file(target), "someone else's file\n");
  EXPECT_TRUE(fs::is_symlink(link));
}

// A FIFO has open() wait for its other end; the open must fail at once instead.
TEST_F(PrivateFiles, AnythingButARegularFileFailsWithoutBlocking) {
  const fs::path fifo = dir / "brellix-4444.usage.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_APPEND}) {
    auto opened = open_private_file(fifo, flags);
    ASSERT_FALSE(opened) << flags;
    EXPECT_EQ(chain(opened.error()), fifo.string() + " is not a regular file");
  }
  EXPECT_EQ(open_private_file(dir, O_RDONLY).error().message(), dir.string() + " is not a regular file");
}

TEST_F(PrivateFiles, LooseModesAreTightenedAndNewFilesArePrivate) {
  const fs::path token = dir / "relay-token";
  ASSERT_TRUE(write_file(token, "secret"));
  ASSERT_EQ(::chmod(token.c_str(), 0644), 0);
  EXPECT_EQ(*read_private_file(token), "secret");
  EXPECT_EQ(mode_of(token), 0600u);

  ASSERT_EQ(::chmod(token.c_str(), 0666), 0);
  auto emptied = open_private_file(token, O_WRONLY | O_TRUNC);
  ASSERT_TRUE(emptied) << chain(emptied.error());
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(*read_file(token), "");
  // The descriptor blocks as asked: the open's O_NONBLOCK was for the open alone.
  EXPECT_EQ(::fcntl(emptied->get(), F_GETFL) & O_NONBLOCK, 0);

  const fs::path fresh = dir / "brellix-4444.log";
  ASSERT_TRUE(open_private_file(fresh, O_WRONLY | O_CREAT | O_APPEND));
  EXPECT_EQ(mode_of(fresh), 0600u);

  ASSERT_TRUE(replace_private_file(dir / "catalog.json", "{}", 0644));
  EXPECT_EQ(mode_of(dir / "catalog.json"), 0644u);
  ASSERT_TRUE(replace_private_file(token, "new"));
  EXPECT_EQ(*read_file(token), "new");
  EXPECT_EQ(mode_of(token), 0600u);
}

}  // namespace files_test
}  // namespace varnel
