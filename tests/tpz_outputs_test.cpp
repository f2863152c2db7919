// What tpz does with an output name that already exists, of every kind, and with an input that
// has other hard links: nothing existing is written through, nothing is opened that could block,
// and --rm takes an input only once a regular file of tpz's own holds what it held.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "tpz_support.hpp"

using namespace tpz_test;
using test_support::file_exists;
using test_support::read_file;
using test_support::write_file;

namespace {

const std::string TEXT = "the words of a file, the words of a file, the words of a file\n";
const std::string TARGET_TEXT = "what a symbolic link points to\n";

// A run that blocks (on a fifo, say) ends by SIGALRM rather than hanging the suite.
void alarm_in_child() { alarm(60); }

std::string kind_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "missing";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    if (S_ISCHR(st.st_mode)) return "device";
    if (S_ISDIR(st.st_mode)) return "folder";
    return "other";
}

// Makes `path` as `kind`: "file", "link" (to `target`), "null_link" (to /dev/null), "fifo",
// "device" (a null device; root only) or "folder".
bool make_existing(const std::string& kind, const std::string& path, const std::string& target) {
    if (kind == "file") return write_file(path, std::string("old output\n")), true;
    if (kind == "link") return symlink(target.c_str(), path.c_str()) == 0;
    if (kind == "null_link") return symlink("/dev/null", path.c_str()) == 0;
    if (kind == "fifo") return mkfifo(path.c_str(), 0644) == 0;
    if (kind == "device") return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    if (kind == "folder") return mkdir(path.c_str(), 0755) == 0;
    return false;
}

struct OutputCase {
    const char* existing;  // the kind of file that has the output's name
    bool force;
    int status;
    const char* reason;  // after "tpz: <output>: " ("" for none)
    const char* after;   // the kind of file the output's name is afterwards
};

}  // namespace

TEST(TpzOutputs, an_existing_name_of_any_kind_needs_f_and_only_files_and_links_are_replaced) {
    const bool root = geteuid() == 0;
    const std::vector<OutputCase> cases = {
        {"file", false, 1, "already exists; use -f to overwrite", "file"},
        {"file", true, 0, "", "file"},
        {"link", false, 1, "already exists; use -f to overwrite", "link"},
        {"link", true, 0, "", "file"},  // the link is replaced; its target stays as it was
        {"null_link", false, 1, "already exists; use -f to overwrite", "link"},
        {"null_link", true, 0, "", "file"},
        {"fifo", false, 1, "already exists; use -f to overwrite", "fifo"},
        {"fifo", true, 1, "exists and is not a regular file; not overwritten (use -c to write into it)", "fifo"},
        {"device", false, 1, "already exists; use -f to overwrite", "device"},
        {"device", true, 1, "exists and is not a regular file; not overwritten (use -c to write into it)", "device"},
        {"folder", false, 1, "already exists; use -f to overwrite", "folder"},
        {"folder", true, 1, "Is a directory", "folder"},
    };
    for (const bool restoring : {false, true}) {
        for (const OutputCase& c : cases) {
            const std::string existing = c.existing;
            if (existing == "device" && !root) continue;  // mknod needs root
            for (const bool remove : {false, true}) {
                SCOPED_TRACE(std::string(restoring ? "restoring" : "compressing") + " over a " + existing +
                             (c.force ? " with -f" : "") + (remove ? " and --rm" : ""));
                TempDir dir;
                const std::string target = dir.file("target");
                write_file(target, TARGET_TEXT);
                const std::string plain = dir.file("words.txt");
                const std::string packed = plain + ".tpz";
                write_file(plain, TEXT);
                if (restoring) {
                    ASSERT_EQ(run_tpz({"--rm", plain}).status, 0);
                    ASSERT_FALSE(file_exists(plain));
                }
                const std::string input = restoring ? packed : plain;
                const std::string output = restoring ? plain : packed;
                const std::vector<uint8_t> input_bytes = read_file(input);
                ASSERT_TRUE(make_existing(existing, output, target));
                std::vector<std::string> args;
                if (restoring) args.push_back("-d");
                if (c.force) args.push_back("-f");
                if (remove) args.push_back("--rm");
                args.push_back(input);
                RunSetup setup;
                setup.child_setup = alarm_in_child;
                const TpzRun r = run_tpz(args, setup);
                EXPECT_EQ(r.status, c.status);
                const std::string reason = c.reason;
                EXPECT_EQ(r.err, reason.empty() ? "" : "tpz: " + output + ": " + reason + "\n");
                EXPECT_EQ(kind_of(output), c.after);
                // The input goes only with --rm, and only when the output was made.
                EXPECT_EQ(file_exists(input), !(remove && c.status == 0));
                if (file_exists(input)) {
                    EXPECT_EQ(read_file(input), input_bytes);
                }
                EXPECT_EQ(text_of(read_file(target)), TARGET_TEXT);  // never written through a link
                if (c.status == 0) {
                    if (restoring) {
                        EXPECT_EQ(text_of(read_file(output)), TEXT);
                    } else {
                        RunSetup back;
                        const std::string frame = text_of(read_file(output));
                        back.input = &frame;
                        EXPECT_EQ(run_tpz({"-dc"}, back).out, TEXT);
                    }
                }
                // Nothing else is left in the folder (no temporary file).
                std::set<std::string> expected{"target"};
                for (const std::string& path : {input, output})
                    if (kind_of(path) != "missing") expected.insert(std::filesystem::path(path).filename().string());
                EXPECT_EQ(listing(dir), expected);
            }
        }
    }
}

TEST(TpzOutputs, standard_output_is_the_way_into_a_device) {
    TempDir dir;
    write_file(dir.file("words.txt"), TEXT);
    RunSetup into_null;
    into_null.child_setup = [] {
        const int fd = open("/dev/null", O_WRONLY);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    };
    const TpzRun r = run_tpz({"-c", dir.file("words.txt")}, into_null);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Named, the device is refused whatever -f says.
    const TpzRun named = run_tpz({"-f", "-o", "/dev/null", dir.file("words.txt")});
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err,
              "tpz: /dev/null: exists and is not a regular file; not overwritten (use -c to write into it)\n");
    EXPECT_EQ(kind_of("/dev/null"), "device");
}

TEST(TpzOutputs, an_input_with_other_hard_links_is_skipped_by_rm_unless_forced) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* reason;
        bool output_made;
        bool name_kept;
    } cases[] = {
        {{}, 0, "", true, true},  // kept anyway: nothing to refuse
        {{"--rm"}, 2, "has other hard links -- ignored with --rm (use -f to remove this name)", false, true},
        {{"-f", "--rm"}, 0, "", true, false},
        {{"-o", "OUT", "--rm"}, 2, "has other hard links -- ignored with --rm (use -f to remove this name)", false, true},
    };
    for (const bool restoring : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(restoring ? "restoring" : "compressing") + " with '" +
                         (c.args.empty() ? "" : c.args.back()) + "'" + (c.args.size() > 1 ? " and more" : ""));
            TempDir dir;
            const std::string plain = dir.file("words.txt");
            write_file(plain, TEXT);
            if (restoring) {
                ASSERT_EQ(run_tpz({"--rm", plain}).status, 0);
            }
            const std::string input = restoring ? plain + ".tpz" : plain;
            const std::string other = dir.file("other_name");
            ASSERT_EQ(link(input.c_str(), other.c_str()), 0);
            std::vector<std::string> args;
            if (restoring) args.push_back("-d");
            std::string output = restoring ? plain : plain + ".tpz";
            for (const std::string& a : c.args) {
                if (a == "OUT") output = dir.file("named_output");
                args.push_back(a == "OUT" ? output : a);
            }
            args.push_back(input);
            const TpzRun r = run_tpz(args);
            EXPECT_EQ(r.status, c.status);
            const std::string reason = c.reason;
            EXPECT_EQ(r.err, reason.empty() ? "" : "tpz: " + input + ": " + reason + "\n");
            EXPECT_EQ(file_exists(output), c.output_made);
            EXPECT_EQ(file_exists(input), c.name_kept);
            EXPECT_TRUE(file_exists(other));  // the other name never goes
            if (restoring && c.output_made) {
                EXPECT_EQ(text_of(read_file(output)), TEXT);
            }
        }
    }
}
