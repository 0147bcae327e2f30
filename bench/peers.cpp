/*
 * Puts two forensic image libraries behind the common PeerImage interface and lists which of them
 * this build contains. Each library's adapter class and open function exist only when its
 * KN_BENCH_HAVE_ macro is set, and the same macro decides whether the library gets a row in Peers
 * or a name in MissingPeers. A caller goes through a row's Open, which returns an object owning
 * the library's handle, or null after a message on stderr. Destroying that object closes the
 * image.
 */
#include "peers.h"

#ifdef KN_BENCH_HAVE_SMRAW
// libsmraw's header includes libbfio's, which Debian does not package, unless its features header
// (read first, under its include guard) no longer announces it.
#include <libsmraw/features.h>
#undef LIBSMRAW_HAVE_BFIO
#include <libsmraw.h>
#endif

#ifdef KN_BENCH_HAVE_TSK
#include <tsk/libtsk.h>
#endif

#include <iostream>

namespace kn_bench {
namespace {

#ifdef KN_BENCH_HAVE_SMRAW

class SmrawImage : public PeerImage {
public:
    explicit SmrawImage(libsmraw_handle_t *handle) : handle_(handle) {}
    ~SmrawImage() override {
        // Close comes before free, since free releases the handle that close still needs. The null
        // error arguments mean a failure here goes unreported.
        libsmraw_handle_close(handle_, nullptr);
        libsmraw_handle_free(&handle_, nullptr);
    }
    int64_t ReadAt(int64_t position, void *buffer, size_t length) override {
        return libsmraw_handle_read_buffer_at_offset(handle_, buffer, length, position, nullptr);
    }
    int64_t Read(void *buffer, size_t length) override {
        return libsmraw_handle_read_buffer(handle_, buffer, length, nullptr);
    }
    void Rewind() override { libsmraw_handle_seek_offset(handle_, 0, SEEK_SET, nullptr); }

private:
    libsmraw_handle_t *handle_;
};

// Takes over the error object and frees it. The pointer is passed by value, so the caller's copy
// dangles afterwards and must not be used again.
void ReportSmraw(const char *what, libsmraw_error_t *error) {
    char text[1024] = "";
    libsmraw_error_sprint(error, text, sizeof text);
    std::cerr << "libsmraw: " << what << ": " << text << "\n";
    libsmraw_error_free(&error);
}

std::unique_ptr<PeerImage> OpenSmraw(const std::vector<std::string> &paths) {
    libsmraw_handle_t *handle = nullptr;
    libsmraw_error_t *error = nullptr;
    if (libsmraw_handle_initialize(&handle, &error) != 1) {
        ReportSmraw("initialize", error);
        return nullptr;
    }
    std::vector<char *> names;
    for (const std::string &path : paths)
        names.push_back(const_cast<char *>(path.c_str()));  // libsmraw only reads them
    if (libsmraw_handle_open(handle, names.data(), static_cast<int>(names.size()),
                             LIBSMRAW_OPEN_READ, &error) != 1) {
        ReportSmraw("open", error);
        // The handle was initialized but not opened, and no SmrawImage owns it yet, so it is freed
        // here without a close.
        libsmraw_handle_free(&handle, nullptr);
        return nullptr;
    }
    return std::make_unique<SmrawImage>(handle);
}
#endif

#ifdef KN_BENCH_HAVE_TSK

class TskImage : public PeerImage {
public:
    explicit TskImage(TSK_IMG_INFO *image) : image_(image) {}
    ~TskImage() override { tsk_img_close(image_); }
    int64_t ReadAt(int64_t position, void *buffer, size_t length) override {
        return tsk_img_read(image_, position, static_cast<char *>(buffer), length);
    }
    // TSK reads only at an offset: the caller keeps the position.
    int64_t Read(void *buffer, size_t length) override {
        const int64_t got = ReadAt(next_, buffer, length);
        // An error or the end of the image leaves next_ where it was, so a failing count of -1
        // cannot move the position backwards. After a read of 4096 bytes from 0, the next one
        // starts at 4096.
        if (got > 0)
            next_ += got;
        return got;
    }
    void Rewind() override { next_ = 0; }

private:
    TSK_IMG_INFO *image_;
    int64_t next_ = 0;
};

std::unique_ptr<PeerImage> OpenTsk(const std::vector<std::string> &paths) {
    std::vector<const TSK_TCHAR *> names;
    for (const std::string &path : paths)
        names.push_back(path.c_str());
    TSK_IMG_INFO *image =
        tsk_img_open(static_cast<int>(names.size()), names.data(), TSK_IMG_TYPE_RAW, 0);
    if (image == nullptr) {
        std::cerr << "The Sleuth Kit: open: " << tsk_error_get() << "\n";
        return nullptr;
    }
    return std::make_unique<TskImage>(image);
}
#endif

}  // namespace

const std::vector<Peer> &Peers() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // With neither macro set the list is empty.
    static const std::vector<Peer> peers = {
#ifdef KN_BENCH_HAVE_SMRAW
        {"libsmraw", "libsmraw_handle_open + close", "libsmraw_handle_read_buffer_at_offset",
         "libsmraw_handle_read_buffer", OpenSmraw},
#endif
#ifdef KN_BENCH_HAVE_TSK
        {"TSK", "tsk_img_open + tsk_img_close", "tsk_img_read", "tsk_img_read", OpenTsk},
#endif
    };
    return peers;
}

const std::vector<std::string> &MissingPeers() {
    static const std::vector<std::string> missing = {
#ifndef KN_BENCH_HAVE_SMRAW
        "libsmraw (libsmraw-dev)",
#endif
#ifndef KN_BENCH_HAVE_TSK
        "TSK (libtsk-dev)",
#endif
    };
    return missing;
}

}  // namespace kn_bench
