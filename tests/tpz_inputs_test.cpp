// What tpz takes as input and what it leaves: regular files only unless -c or -f, --rm only of
// the file that was read, owners and set-id bits, -r over a tree, -S, and the refusals of names
// and terminals. Runs the executable; the owner cases need root (as CI runs) and skip otherwise.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <functional>

#include "tpz_support.hpp"

using namespace tpz_test;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

namespace {

const std::string TEXT = "some text to compress, some text to compress, some text\n";

// Feeds `data` into a fifo once a reader opens it, giving up after a few seconds (so a tpz
// that refuses the fifo, as it should without -c or -f, leaves no writer blocked).
std::thread fifo_writer(const std::string& path, const std::string& data) {
    return std::thread([path, data] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int fd = -1;
        while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd < 0) return;
        fcntl(fd, F_SETFL, 0);
        const ssize_t n = write(fd, data.data(), data.size());
        (void)n;
        close(fd);
    });
}

std::string restored(const std::string& frame) {
    RunSetup setup;
    setup.input = &frame;
    const TpzRun r = run_tpz({"-dc"}, setup);
    return r.status == 0 ? r.out : "(restore failed: " + r.err + ")";
}

struct InputCase {
    const char* kind;  // "device", "fifo", "link", "folder"
    std::vector<std::string> args;
    int status;
    std::string message;   // the line on standard error ("" for none)
    bool output;           // NAME.tpz is made (or, with -c, a frame on standard output)
    bool name_kept;        // the input's name is still there
};

}  // namespace

TEST(TpzInputs, only_regular_files_are_taken_unless_c_or_f_says_otherwise) {
    const bool root = geteuid() == 0;
    const std::vector<InputCase> cases = {
        {"device", {}, 2, "not a regular file -- ignored", false, true},
        {"device", {"--rm"}, 2, "not a regular file -- ignored", false, true},
        {"device", {"-f", "--rm"}, 0, "not removed (not a regular file)", true, true},
        {"device", {"-c"}, 0, "", true, true},
        {"fifo", {}, 2, "not a regular file -- ignored", false, true},
        {"fifo", {"--rm"}, 2, "not a regular file -- ignored", false, true},
        {"fifo", {"-f", "--rm"}, 0, "not removed (not a regular file)", true, true},
        {"fifo", {"-c"}, 0, "", true, true},
        {"link", {}, 1, "is a symbolic link -- not followed without -f", false, true},
        {"link", {"--rm"}, 1, "is a symbolic link -- not followed without -f", false, true},
        {"link", {"-f"}, 0, "", true, true},
        {"link", {"-f", "--rm"}, 0, "", true, false},  // the link goes, never its target
        {"link", {"-c"}, 0, "", true, true},
        {"folder", {}, 2, "is a directory -- ignored", false, true},
        {"folder", {"-f", "--rm"}, 2, "is a directory -- ignored", false, true},
        {"folder", {"-c"}, 2, "is a directory -- ignored", false, true},
    };
    for (const InputCase& c : cases) {
        const std::string kind = c.kind;
        if (kind == "device" && !root) continue;  // mknod needs root
        SCOPED_TRACE(kind + " with '" + (c.args.empty() ? "" : c.args[0]) + (c.args.size() > 1 ? " " + c.args[1] : "") + "'");
        TempDir dir;
        const std::string target = dir.file("target");
        write_file(target, TEXT);
        const std::string input = dir.file("in");
        int made = 0;
        if (kind == "device") made = mknod(input.c_str(), S_IFCHR | 0644, makedev(1, 3));  // a null device
        if (kind == "fifo") made = mkfifo(input.c_str(), 0644);
        if (kind == "link") made = symlink(target.c_str(), input.c_str());
        if (kind == "folder") made = mkdir(input.c_str(), 0755);
        ASSERT_EQ(made, 0);
        std::thread writer;
        if (kind == "fifo" && c.output) writer = fifo_writer(input, TEXT);
        std::vector<std::string> args = c.args;
        args.push_back(input);
        const TpzRun r = run_tpz(args);
        if (writer.joinable()) writer.join();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.message.empty() ? "" : "tpz: " + input + ": " + c.message + "\n");
        const bool to_stdout = c.args == std::vector<std::string>{"-c"};
        const std::string content = kind == "device" ? "" : TEXT;
        if (to_stdout) {
            if (c.output) {
                EXPECT_EQ(restored(r.out), content);
            } else {
                EXPECT_EQ(r.out, "");
            }
        } else {
            EXPECT_EQ(file_exists(input + ".tpz"), c.output);
            if (c.output) {
                EXPECT_EQ(restored(text_of(read_file(input + ".tpz"))), content);
            }
        }
        struct stat st {};
        EXPECT_EQ(lstat(input.c_str(), &st) == 0, c.name_kept);
        EXPECT_EQ(text_of(read_file(target)), TEXT);  // a link's target is never touched
    }
}

TEST(TpzInputs, nothing_is_created_in_dev) {
    if (access("/dev/null", R_OK) != 0) GTEST_SKIP() << "no /dev/null";
    const TpzRun r = run_tpz({"-f", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tpz: /dev/null.tpz: no file is created in /dev; use -c or -o\n");
    EXPECT_FALSE(file_exists("/dev/null.tpz"));
    if (file_exists("/dev/null.tpz")) unlink("/dev/null.tpz");
    // Nor is an existing device there written by name (standard output is the way into one);
    // -c reads the device.
    TempDir dir;
    write_file(dir.file("a"), TEXT);
    EXPECT_EQ(run_tpz({"-f", "-o", "/dev/null", dir.file("a")}).status, 1);
    EXPECT_EQ(restored(run_tpz({"-c", "/dev/null"}).out), "");
}

TEST(TpzInputs, set_id_files_are_compressed_only_with_f_or_c) {
    for (const mode_t mode : {mode_t{04755}, mode_t{02755}}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string in = dir.file("prog");
        write_file(in, TEXT);
        ASSERT_EQ(chmod(in.c_str(), mode), 0);
        const TpzRun plain = run_tpz({in});
        EXPECT_EQ(plain.status, 2);
        EXPECT_EQ(plain.err, "tpz: " + in + ": is " + (mode == 04755 ? "set-user-ID" : "set-group-ID") +
                                 " on execution -- ignored (use -f to compress it)\n");
        EXPECT_FALSE(file_exists(in + ".tpz"));
        EXPECT_EQ(restored(run_tpz({"-c", in}).out), TEXT);
        ASSERT_EQ(run_tpz({"-f", in}).status, 0);
        struct stat st {};
        ASSERT_EQ(stat((in + ".tpz").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);  // same owner and group: the bits are kept
    }
}

namespace {

constexpr int OTHER_USER = 4321;   // an unprivileged user with no entry needed in /etc/passwd
constexpr int OTHER_GROUP = 4322;  // that user's own group
constexpr int SHARED_GROUP = 4323; // a group the user is a member of

struct OwnerCase {
    const char* what;
    int source_uid, source_gid;
    mode_t source_mode;
    bool restore_as_root;  // else as OTHER_USER, in OTHER_GROUP and SHARED_GROUP
    int want_uid, want_gid;
    mode_t want_mode;
    bool notice;           // the set-id bits were dropped
};

}  // namespace

TEST(TpzInputs, owners_and_set_id_bits_follow_the_source_where_the_process_may) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
    // The other user starts tpz from the build folder: a checkout in a private folder (mktemp
    // -d) is out of its reach, and that says nothing about tpz.
    for (std::string up = TPZ_EXE; up.size() > 1;) {
        up = up.substr(0, std::max<size_t>(1, up.rfind('/')));
        struct stat folder {};
        if (stat(up.c_str(), &folder) == 0 && (folder.st_mode & S_IXOTH) == 0)
            GTEST_SKIP() << up << " is closed to other users, who would start tpz from it";
    }
    const int U = OTHER_USER, G = OTHER_GROUP, S = SHARED_GROUP;
    const std::vector<OwnerCase> cases = {
        // Root restores a user's set-user-ID program: it stays the user's, never root's.
        {"user's 4755, root restores", U, G, 04755, true, U, G, 04755, false},
        {"user's 2755, root restores", U, G, 02755, true, U, G, 02755, false},
        {"user's 0640, root restores", U, G, 0640, true, U, G, 0640, false},
        {"user's 1755 sticky, root restores", U, G, 01755, true, U, G, 01755, false},
        // A user restores root's set-user-ID program: the user's own file, without the bit.
        {"root's 4755, user restores", 0, 0, 04755, false, U, G, 0755, true},
        {"root's 2755 in the user's group, user restores", 0, S, 02755, false, U, S, 0755, true},
        {"root's 0644 in the user's group, user restores", 0, S, 0644, false, U, S, 0644, false},
        {"root's 0644 in a foreign group, user restores", 0, 0, 0644, false, U, G, 0644, false},
        {"user's own 6755, user restores", U, G, 06755, false, U, G, 06755, false},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
        const std::string in = dir.file("prog");
        write_file(in, TEXT);
        ASSERT_EQ(run_tpz({"-f", in}).status, 0);  // as root: -f for the set-id ones
        ASSERT_EQ(unlink(in.c_str()), 0);
        // The frame carries the source's owner and mode, as the compressed file of a user would.
        const std::string frame = in + ".tpz";
        ASSERT_EQ(chown(frame.c_str(), static_cast<uid_t>(c.source_uid), static_cast<gid_t>(c.source_gid)), 0);
        ASSERT_EQ(chmod(frame.c_str(), c.source_mode), 0);
        RunSetup as;
        if (!c.restore_as_root) {
            as.uid = U;
            as.gid = G;
            as.groups = {static_cast<gid_t>(G), static_cast<gid_t>(S)};
        }
        const TpzRun r = run_tpz({"-d", frame}, as);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.notice ? "tpz: " + frame +
                                        ": set-user-ID, set-group-ID and sticky bits dropped (the output's owner or "
                                        "group is not the input's)\n"
                                  : "");
        struct stat st {};
        ASSERT_EQ(stat(in.c_str(), &st), 0);
        EXPECT_EQ(static_cast<int>(st.st_uid), c.want_uid);
        EXPECT_EQ(static_cast<int>(st.st_gid), c.want_gid);
        EXPECT_EQ(st.st_mode & 07777, c.want_mode);
        EXPECT_EQ(text_of(read_file(in)), TEXT);
    }
}

TEST(TpzInputs, recursion_takes_the_regular_files_of_a_tree_and_follows_no_link) {
    TempDir dir;
    const std::string top = dir.file("t");
    ASSERT_EQ(mkdir(top.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0755), 0);
    write_file(top + "/a", TEXT + "a");
    write_file(top + "/sub/b", TEXT + "b");
    write_file(dir.file("outside"), TEXT + "outside");
    ASSERT_EQ(symlink("../outside", (top + "/link").c_str()), 0);
    ASSERT_EQ(symlink("sub", (top + "/sublink").c_str()), 0);
    ASSERT_EQ(mkfifo((top + "/fifo").c_str(), 0644), 0);
    const TpzRun packed = run_tpz({"-r", "--rm", top});
    EXPECT_EQ(packed.status, 0) << packed.err;
    EXPECT_EQ(packed.err, "");
    EXPECT_TRUE(file_exists(top + "/a.tpz"));
    EXPECT_TRUE(file_exists(top + "/sub/b.tpz"));
    EXPECT_FALSE(file_exists(top + "/a"));
    EXPECT_FALSE(file_exists(top + "/sub/b"));
    for (const char* untouched : {"/link.tpz", "/sublink.tpz", "/fifo.tpz"}) EXPECT_FALSE(file_exists(top + untouched));
    struct stat st {};
    EXPECT_EQ(lstat((top + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(text_of(read_file(dir.file("outside"))), TEXT + "outside");
    // Compressing again finds nothing new (files with the suffix are skipped); restoring takes
    // only those with it.
    const TpzRun again = run_tpz({"-r", top});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(file_exists(top + "/a.tpz.tpz"));
    const TpzRun listed = run_tpz({"-lr", top});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find(top + "/a.tpz: bytes"), std::string::npos);
    EXPECT_NE(listed.out.find(top + "/sub/b.tpz: bytes"), std::string::npos);
    const TpzRun back = run_tpz({"-dr", "--rm", top});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(text_of(read_file(top + "/a")), TEXT + "a");
    EXPECT_EQ(text_of(read_file(top + "/sub/b")), TEXT + "b");
    EXPECT_FALSE(file_exists(top + "/a.tpz"));
    // Without -r a folder is skipped with a warning.
    const TpzRun flat = run_tpz({top});
    EXPECT_EQ(flat.status, 2);
    EXPECT_EQ(flat.err, "tpz: " + top + ": is a directory -- ignored\n");
}

TEST(TpzInputs, suffixes_names_and_terminals) {
    TempDir dir;
    const std::string in = dir.file("f");
    write_file(in, TEXT);
    // -S / --suffix names the compressed file, both ways.
    ASSERT_EQ(run_tpz({"-S", ".tp", in}).status, 0);
    ASSERT_TRUE(file_exists(in + ".tp"));
    EXPECT_FALSE(file_exists(in + ".tpz"));
    ASSERT_EQ(unlink(in.c_str()), 0);
    const TpzRun unknown = run_tpz({"-d", in + ".tp"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "tpz: " + in + ".tp: does not end in .tpz; use -o or -c to name the output\n");
    ASSERT_EQ(run_tpz({"-d", "--suffix=.tp", in + ".tp"}).status, 0);
    EXPECT_EQ(text_of(read_file(in)), TEXT);
    const TpzRun has = run_tpz({"-S", ".tp", in + ".tp"});
    EXPECT_EQ(has.status, 2);  // skipped with a warning, as gzip skips it
    EXPECT_EQ(has.err, "tpz: " + in + ".tp: already has .tp suffix -- unchanged\n");

    // A name that is only the suffix has no stem to restore to.
    ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    for (const std::string& only : {dir.file(".tpz"), dir.file("d/.tpz")}) {
        ASSERT_EQ(run_tpz({"-o", only, in}).status, 0);
        const TpzRun r = run_tpz({"-d", only});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tpz: " + only + ": no name before the .tpz suffix; use -o or -c to name the output\n");
        EXPECT_EQ(r.out, "");
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("d"))) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{".tpz"});

    // Compressed data is not read from a terminal: refused at once (the test would hang otherwise).
    int leader = -1, follower = -1;
    ASSERT_EQ(openpty(&leader, &follower, nullptr, nullptr, nullptr), 0);
    for (const std::string mode : {"-d", "-t", "-l"}) {
        RunSetup terminal;
        terminal.stdin_fd = follower;
        const TpzRun r = run_tpz({mode}, terminal);
        EXPECT_EQ(r.status, 1) << mode;
        EXPECT_EQ(r.err, "tpz: (stdin): compressed data not read from a terminal; use -f to force\n") << mode;
    }
    close(follower);
    close(leader);

    // Usage errors: --rm where nothing is removed, -o with -r, an empty suffix.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--rm", "-c", in}, {"--rm", "-t", in + ".tp"}, {"-r", "-o", dir.file("x"), dir.file("d")}, {"-S", "", in}}) {
        const TpzRun r = run_tpz(args);
        EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(file_exists(in));
    }
}

TEST(TpzInputs, pixmap_headers_longer_than_64_kb_are_refused_before_the_pixels) {
    TempDir dir;
    const std::string pixels(3 * 4 * 3, '\x55');
    struct Case {
        size_t comment;  // bytes of one comment line
        bool refused;
    };
    for (const Case c : {Case{1000, false}, Case{64 * 1024 - 100, false}, Case{64 * 1024, true}, Case{200000, true}}) {
        SCOPED_TRACE(c.comment);
        const std::string file = "P6\n#" + std::string(c.comment, 'c') + "\n4 3\n255\n" + pixels;
        const std::string path = dir.file("p" + std::to_string(c.comment) + ".ppm");
        write_file(path, file);
        const TpzRun named = run_tpz({"--image", path});  // a picture, though kept as bytes it is smaller
        RunSetup piped;
        piped.input = &file;
        piped.child_setup = [] { signal(SIGPIPE, SIG_DFL); };
        signal(SIGPIPE, SIG_IGN);  // tpz stops reading a header that runs on
        const TpzRun through_pipe = run_tpz({"-c"}, piped);
        signal(SIGPIPE, SIG_DFL);
        if (c.refused) {
            const std::string reason = ": unsupported pixmap header (over 64 KB with its comments); --bytes keeps the file\n";
            EXPECT_EQ(named.status, 1);
            EXPECT_EQ(named.err, "tpz: " + path + reason);
            EXPECT_FALSE(file_exists(path + ".tpz"));
            EXPECT_EQ(through_pipe.status, 1);
            EXPECT_EQ(through_pipe.err, "tpz: (stdin)" + reason);
            EXPECT_EQ(through_pipe.out, "");
            EXPECT_EQ(run_tpz({"--bytes", path}).status, 0);
            EXPECT_EQ(text_of(read_file(path + ".tpz")).size() > 0, true);
        } else {
            EXPECT_EQ(named.status, 0) << named.err;
            EXPECT_NE(run_tpz({"-l", path + ".tpz"}).out.find("image (P6) 4x3"), std::string::npos);
            EXPECT_EQ(through_pipe.status, 0) << through_pipe.err;
        }
        EXPECT_EQ(restored(text_of(read_file(path + ".tpz"))), file);  // byte for byte, header kept
    }
}
