// Writing files that replace the old ones only when complete: links, owners,
// modes, and the folders where a rename cannot be used.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/orkal_file.h"
#include "support.h"

namespace {

// run_as sends this through a pipe as raw bytes, so it must stay plain data: a pointer or string
// member would mean nothing in the other process. An err of -1 is reserved there for a function
// that never ran.
struct Outcome {
    int ok = 0;
    int err = 0;
};

// The result of the write call is not looked at: the tests expect a failed write to show up in the
// commit, with its errno left in f.err. A failed open returns early, with nothing to commit.
Outcome write_text(const std::string &path, const std::string &text)
{
    orkal_file f;
    if (!orkal_file_open(&f, path.c_str())) return {0, f.err};
    orkal_file_write(&f, text.data(), text.size());
    int ok = orkal_file_commit(&f);
    return {ok, f.err};
}

// Sorted because readdir promises no order and the tests compare whole lists. A folder that cannot
// be opened gives an empty list, the same as an empty folder.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Follows symbolic links, so tests about the links themselves call lstat instead. On failure the
// test is marked failed but goes on with an all-zero struct.
struct stat stat_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st;
}

// The ordinary user the cases that need one run as.
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
};

// On false *u is left untouched; SetUp then falls back to the ids of the running process.
bool nobody(User *u)
{
    const passwd *pw = getpwnam("nobody");
    if (!pw) return false;
    u->uid = pw->pw_uid;
    u->gid = pw->pw_gid;
    return true;
}

// Runs fn in a child process as user u (privileges dropped for good when
// running as root; as an ordinary user, as that user). Sets *skip when the
// privileges cannot be dropped.
Outcome run_as(const User &u, const std::function<Outcome()> &fn, std::string *skip)
{
    int p[2];
    if (pipe(p) != 0) return *skip = "no pipe", Outcome{};
    // The child has its own copy of memory, so a test failure recorded inside fn would be lost.
    // What fn finds out has to come back in the Outcome.
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        Outcome r;
        // Stays -1 if the privileges cannot be dropped, which the parent tells apart from a real
        // errno.
        r.err = -1;
        // Groups go first and the user id last, since a process that has given up root may no
        // longer change its groups. Setting the real, effective and saved ids together leaves no
        // way back to root.
        if (geteuid() != 0 || (setgroups(0, nullptr) == 0 && setresgid(u.gid, u.gid, u.gid) == 0 &&
                               setresuid(u.uid, u.uid, u.uid) == 0))
            r = fn();
        // _exit rather than exit, so that output buffered before the fork is not flushed a second
        // time by the child.
        if (write(p[1], &r, sizeof r) != (ssize_t)sizeof r) _exit(2);
        _exit(0);
    }
    // The parent's copy of the write end must be closed before reading: otherwise, if the child
    // died without writing, read would wait forever instead of returning 0.
    close(p[1]);
    Outcome r{0, -1};
    ssize_t n = pid > 0 ? read(p[0], &r, sizeof r) : -1;
    close(p[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (n != (ssize_t)sizeof r || r.err == -1) *skip = "cannot run as an ordinary user here";
    return r;
}

class OrkalFile : public ::testing::Test {
protected:
    TempDir tmp;
    User user;
    bool root = geteuid() == 0;

    void SetUp() override
    {
        // The ordinary user must reach the folders below.
        chmod(tmp.dir.c_str(), 0755);
        if (!nobody(&user)) user = {getuid(), getgid()};
    }

    // Folders made read-only must be writable again to be removed.
    void TearDown() override
    {
        // Runs while tmp still exists, as members are destroyed after TearDown. Only the top level
        // is reopened, so a read-only folder nested deeper would stay closed.
        for (const std::string &name : entries(tmp.dir)) chmod(tmp.path(name).c_str(), 0755);
    }

    // A folder with the given mode, owned by root when running as root.
    std::string folder(const std::string &name, mode_t mode) const
    {
        std::string d = tmp.path(name);
        EXPECT_EQ(0, mkdir(d.c_str(), 0700));
        // mkdir's mode is cut by the umask, so the exact mode, sticky bit included, is set
        // separately.
        EXPECT_EQ(0, chmod(d.c_str(), mode));
        return d;
    }

    // Saves text to path as the ordinary user; skips the test when impossible.
    Outcome write_as_user(const std::string &path, const std::string &text)
    {
        std::string skip;
        Outcome r = run_as(user, [&] { return write_text(path, text); }, &skip);
        if (!skip.empty()) ADD_FAILURE() << skip;
        return r;
    }
};

TEST_F(OrkalFile, NewFileGetsTheUsualModeAndNoTemporaryStays)
{
    mode_t old = umask(027);
    std::string path = tmp.path("new.png");
    Outcome r = write_text(path, "picture");
    // Restored before the first ASSERT, which could return early and leave the mask to later
    // tests. The expected mode is 0666 without the bits of 027, that is 0640.
    umask(old);
    ASSERT_TRUE(r.ok) << strerror(r.err);
    EXPECT_EQ("picture", read_file(path));
    EXPECT_EQ(0640u, stat_of(path).st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"new.png"}, entries(tmp.dir));
}

TEST_F(OrkalFile, ReplacingKeepsModeAndOwner)
{
    std::string path = tmp.write("old.off", "old text that is longer\n");
    // An unusual mode, so that it cannot be mistaken for a new file's default, such as 0644 under
    // umask 022.
    chmod(path.c_str(), 0604);
    if (root) {
        ASSERT_EQ(0, chown(path.c_str(), user.uid, user.gid));
    }
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number.
    ino_t before = stat_of(path).st_ino;
    ASSERT_TRUE(write_text(path, "new\n").ok);
    struct stat st = stat_of(path);
    EXPECT_EQ("new\n", read_file(path));
    EXPECT_EQ(0604u, st.st_mode & 07777);
    if (root) {
        EXPECT_EQ(user.uid, st.st_uid) << "the owner stays";
    }
    EXPECT_NE(before, st.st_ino) << "a plain file is replaced by a new one";
    EXPECT_EQ(std::vector<std::string>{"old.off"}, entries(tmp.dir));
}

TEST_F(OrkalFile, HardLinksStayShared)
{
    std::string a = tmp.write("a.off", "old text that is longer\n");
    std::string b = tmp.path("b.off");
    ASSERT_EQ(0, link(a.c_str(), b.c_str()));
    ASSERT_TRUE(write_text(a, "new\n").ok);
    EXPECT_EQ("new\n", read_file(a));
    EXPECT_EQ("new\n", read_file(b)) << "the other name sees the new text";
    // A rename over a.off would leave it with one link and b.off with the old text.
    EXPECT_EQ(2u, stat_of(a).st_nlink);
    EXPECT_EQ(std::vector<std::string>({"a.off", "b.off"}), entries(tmp.dir));
}

TEST_F(OrkalFile, SymbolicLinksAreFollowedAndADanglingOneCreatesItsTarget)
{
    folder("sub", 0755);
    // first -> second -> sub/real.off, which does not exist yet.
    ASSERT_EQ(0, symlink("sub/real.off", tmp.path("second").c_str()));
    // This link is absolute and the other relative to its own folder, so both ways of resolving a
    // target are covered.
    ASSERT_EQ(0, symlink(tmp.path("second").c_str(), tmp.path("first").c_str()));
    ASSERT_TRUE(write_text(tmp.path("first"), "made\n").ok);
    EXPECT_EQ("made\n", read_file(tmp.path("sub/real.off")));
    struct stat st;
    ASSERT_EQ(0, lstat(tmp.path("first").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(0, lstat(tmp.path("second").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    // The second save finds an existing target and must still replace that, not the links.
    ASSERT_TRUE(write_text(tmp.path("first"), "again\n").ok);
    EXPECT_EQ("again\n", read_file(tmp.path("sub/real.off")));
    EXPECT_EQ(std::vector<std::string>{"real.off"}, entries(tmp.path("sub")));
}

TEST_F(OrkalFile, WhatCannotBeWrittenIsRefusedAndNothingChanges)
{
    ASSERT_EQ(0, symlink("loop2", tmp.path("loop1").c_str()));
    ASSERT_EQ(0, symlink("loop1", tmp.path("loop2").c_str()));
    ASSERT_EQ(0, symlink("no/such/dir/x", tmp.path("nowhere").c_str()));
    folder("folder", 0755);
    struct Case {
        const char *name;
        int err;
    } cases[] = {{"loop1", ELOOP}, {"nowhere", ENOENT}, {"missing/x.off", ENOENT}, {"folder", EISDIR}, {"", ENOENT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The empty case passes an empty path itself, not the temporary folder joined with an
        // empty name.
        Outcome r = write_text(*c.name ? tmp.path(c.name) : "", "x");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(c.err, r.err) << strerror(r.err);
    }
    EXPECT_EQ(std::vector<std::string>({"folder", "loop1", "loop2", "nowhere"}), entries(tmp.dir));
}

TEST_F(OrkalFile, AbortLeavesTheOldFile)
{
    std::string path = tmp.write("keep.off", "precious\n");
    orkal_file f;
    ASSERT_TRUE(orkal_file_open(&f, path.c_str()));
    orkal_file_write(&f, "half", 4);
    orkal_file_abort(&f);
    EXPECT_EQ("precious\n", read_file(path));
    EXPECT_EQ(std::vector<std::string>{"keep.off"}, entries(tmp.dir));
}

TEST_F(OrkalFile, ReadOnlyFolderWritableFileIsWrittenInPlace)
{
    std::string dir = folder("ro", 0755);
    std::string path = dir + "/model.off";
    std::string old(100000, 'o');
    ASSERT_EQ(old, read_file(tmp.write("ro/model.off", old)));
    chmod(path.c_str(), 0640);
    if (root) {
        ASSERT_EQ(0, chown(path.c_str(), user.uid, user.gid));
    }
    // Closed only after the file is in place, since an ordinary user could not create it
    // afterwards. With no new names possible here, the same inode below shows the old file was
    // rewritten.
    chmod(dir.c_str(), 0555);
    ino_t inode = stat_of(path).st_ino;

    Outcome r = write_as_user(path, "short\n");
    ASSERT_TRUE(r.ok) << strerror(r.err);
    EXPECT_EQ("short\n", read_file(path)) << "cut to its new length";
    struct stat st = stat_of(path);
    EXPECT_EQ(inode, st.st_ino);
    EXPECT_EQ(0640u, st.st_mode & 07777);

    // A new name cannot be made there.
    r = write_as_user(dir + "/other.off", "x");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(EACCES, r.err);
    EXPECT_EQ(std::vector<std::string>{"model.off"}, entries(dir));
}

TEST_F(OrkalFile, AnotherUsersWritableFileKeepsItsOwner)
{
    if (!root) GTEST_SKIP() << "needs root to give a file to another user";
    // In a sticky folder (as /tmp) a rename over another user's file is
    // refused; in a plain shared folder it would make the file ours.
    for (mode_t mode : {01777, 0777}) {
        SCOPED_TRACE(mode);
        std::string dir = folder(mode == 01777 ? "sticky" : "shared", mode);
        std::string path = dir + "/theirs.off";
        tmp.write((mode == 01777 ? "sticky" : "shared") + std::string("/theirs.off"), "their old text\n");
        chmod(path.c_str(), 0666);
        Outcome r = write_as_user(path, "ours\n");
        ASSERT_TRUE(r.ok) << strerror(r.err);
        EXPECT_EQ("ours\n", read_file(path));
        struct stat st = stat_of(path);
        // The writer is not root here, so a file swapped in by rename would carry the writer's id
        // instead of 0.
        EXPECT_EQ(0u, st.st_uid) << "the owner stays";
        EXPECT_EQ(0666u, st.st_mode & 07777);
        EXPECT_EQ(std::vector<std::string>{"theirs.off"}, entries(dir));
    }
}

TEST_F(OrkalFile, ReadOnlyFileIsRefused)
{
    // Anyone may create and rename in this folder, so the refusal can only come from the file's
    // own mode, which binds even its owner.
    std::string dir = folder("rw", 0777);
    std::string path = tmp.write("rw/locked.off", "locked\n");
    chmod(path.c_str(), 0444);
    if (root) {
        ASSERT_EQ(0, chown(path.c_str(), user.uid, user.gid));
    }
    Outcome r = write_as_user(path, "x");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(EACCES, r.err);
    EXPECT_EQ("locked\n", read_file(path));
    EXPECT_EQ(std::vector<std::string>{"locked.off"}, entries(dir));
}

// In place, a failure found before the old file is touched leaves it whole:
// the file size limit, and a file system without room for the new text.
TEST_F(OrkalFile, FailedWriteInPlaceKeepsTheOldFile)
{
    std::string big(300000, 'n');
    std::string dir = folder("ro", 0755);
    std::string path = tmp.write("ro/keep.off", "precious\n");
    if (root) {
        ASSERT_EQ(0, chown(path.c_str(), user.uid, user.gid));
    }
    chmod(dir.c_str(), 0555);
    std::string skip;
    Outcome r = run_as(
        user,
        [&] {
            // By default this signal kills the process at the limit; ignored, the write fails with
            // EFBIG instead. The signal setting and the limit are changed in the child, so the
            // test process keeps its own.
            signal(SIGXFSZ, SIG_IGN);
            rlimit small = {100000, 100000};
            setrlimit(RLIMIT_FSIZE, &small);
            return write_text(path, big);
        },
        &skip);
    ASSERT_TRUE(skip.empty()) << skip;
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(EFBIG, r.err);
    EXPECT_EQ("precious\n", read_file(path));

    std::string small = folder("small", 0755);
    if (!root || mount("orkal-test", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    // Written after the mount, so it lives in the 64k file system, where the 300000 new bytes
    // cannot fit.
    std::string full = tmp.write("small/keep.off", "precious\n");
    ASSERT_EQ(0, chown(full.c_str(), user.uid, user.gid));
    chmod(small.c_str(), 0555);
    r = run_as(user, [&] { return write_text(full, big); }, &skip);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ENOSPC, r.err) << strerror(r.err);
    EXPECT_EQ("precious\n", read_file(full));
    // A mount point cannot be removed while in use, so this comes before the temporary folder is
    // cleaned up.
    umount(small.c_str());
}

TEST_F(OrkalFile, DevicesAreWrittenDirectly)
{
    Outcome r = write_text("/dev/null", "gone");
    EXPECT_TRUE(r.ok);
    r = write_text("/dev/full", "no room");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(ENOSPC, r.err);
    // Run as root, a rename here would have put a plain file in the device's place.
    EXPECT_TRUE(S_ISCHR(stat_of("/dev/full").st_mode));
}

} // namespace
