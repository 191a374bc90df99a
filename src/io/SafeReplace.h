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
// instead, after a copy of its content was made beside it or in the temporary folder; the copy
// puts the old content back if the write fails, and is removed afterwards.
//
// Failures raise TFileError, `Cannot write "<path>": <reason>`, once the previous file is back.
class TSafeReplace {
public:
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
    bool inPlace_ = false;
    bool touched_ = false; // the target itself was changed
    bool finished_ = false;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
};

// Lets a write past the file size limit (`ulimit -f`) fail with EFBIG, which a save reports,
// instead of ending the process with SIGXFSZ. Both programs call it at start-up.
void IgnoreFileSizeSignal();
