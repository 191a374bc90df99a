#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Gives a file new content so that a failure at any point leaves the previous file as it was,
// byte for byte. A symbolic link is followed to the file it names, also when that file does not
// exist yet.
//
// The new content normally goes to a new file beside the target, which gets the old one's mode,
// owner and group and is renamed over it once completely written and flushed. A target that
// renaming would not replace faithfully (one with other hard links, one in a folder the user
// cannot write, one whose owner or group the new file could not keep) is rewritten in place
// instead, holding an exclusive lock (flock) on it from before its copy is made until the copy is
// removed: a second save of the same file, through any of its names, waits for the first to end
// and then saves after it, as two saves by renaming would. The copy of the old content is named
// after the target with OldCopySuffix, beside it or, when its folder cannot be written or the
// copy cannot be made there, in the temporary folder ($TMPDIR, else /tmp); it is complete and
// flushed before it gets that name and before the target is touched, puts the old content back
// if the write fails, and is removed only once the new content is complete and flushed. So a
// save cut short (a crash, SIGKILL) leaves the old content under that name. A copy of that name
// that is there already (left by such a save) is never replaced: the save is refused.
//
// Failures raise TFileError, `Cannot write "<path>": <reason>`, once the previous file is back.
class TSafeReplace {
public:
    // What the copy of the old content adds to the target's name (which is shortened, at a
    // character boundary, where the whole would not fit the folder's longest name).
    static constexpr std::string_view OldCopySuffix = ".callsite64-old";

    // Refuses, without changing anything, a target that is not a regular file or that the user
    // could not write in place.
    explicit TSafeReplace(const std::string& path);
    // Without Commit the previous file stays as it was. Should putting it back fail here, its
    // copy is left where it was made.
    ~TSafeReplace();
    TSafeReplace(const TSafeReplace&) = delete;
    TSafeReplace& operator=(const TSafeReplace&) = delete;

    // Appends to the new content; small writes are gathered, large ones go straight through.
    void Write(std::string_view bytes);
    // Writes out the rest and puts the new content in place.
    void Commit();

private:
    [[noreturn]] void Fail(int errorNumber);
    [[noreturn]] void Fail(const std::string& reason);
    void Flush();
    void WriteOut(const char* data, std::size_t size);
    void OpenInPlace(const std::string& dir, const std::string& base, bool dirWritable);
    // Puts the old content back from its copy; returns 0 or the errno of what failed.
    int PutBack();
    void Discard();

    std::string path_;   // as the user named it, for messages
    std::string target_; // the file it names
    std::string temp_;   // the new file beside the target, when renaming
    std::string copy_;   // the copy of the old content, when writing in place
    int fd_ = -1;
    int lockFd_ = -1; // holds the lock, when writing in place
    bool inPlace_ = false;
    bool touched_ = false; // the target itself was changed
    bool finished_ = false;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// Lets a write past the file size limit (`ulimit -f`) fail with EFBIG, which a save reports,
// instead of ending the process with SIGXFSZ. Both programs call it at start-up.
void IgnoreFileSizeSignal();
