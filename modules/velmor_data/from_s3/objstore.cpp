// velmor_data.from_s3.objstore: S3 listing, existence tests, deletion, and
// reading and writing objects in several formats.
//
// One boto3 client and one service resource are made at load; every function
// reaches them (and botocore, pd, tqdm, read_by_chunks ...) through the
// module's names at call time, so rebinding a name redirects later calls.
//
// Keys come from a prefix and a path by one of two rules:
//   joined:          f"{prefix}/{path}"   (None reads "None", "" leaves a leading "/")
//   optional prefix: the joined key when prefix is a non-empty text, else path alone
#include "module_frame/frame.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace vf;
using namespace vf::literals;

namespace {

// f"{prefix}/{path}"
Ref joined_key(PyObject* prefix, PyObject* path) { return fstring({prefix, "/"_n, path}); }

// f"{prefix}/{path}" if prefix else path   (prefix is a str or None)
Ref optional_prefix_key(PyObject* prefix, PyObject* path) {
    if (prefix != Py_None && PyUnicode_GET_LENGTH(prefix) > 0) return joined_key(prefix, path);
    return borrow(path);
}

// f"s3://{bucket}/{key}"
Ref s3_url(PyObject* bucket, const Ref& key) { return fstring({"s3://"_n, bucket, "/"_n, key}); }

// data_format == literal, for an exact str.
bool is_format(PyObject* data_format, const char* literal) {
    return PyUnicode_CompareWithASCIIString(data_format, literal) == 0;
}

// True when "temp/" + path would leave temp/: an absolute path, or a ".."
// piece anywhere (downloads and their folders must stay under temp/).
bool leaves_temp(PyObject* path) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(path);
    const int kind = PyUnicode_KIND(path);
    const void* data = PyUnicode_DATA(path);
    if (n > 0 && PyUnicode_READ(kind, data, 0) == '/') return true;
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i <= n; ++i) {
        if (i < n && PyUnicode_READ(kind, data, i) != '/') continue;
        if (i - start == 2 && PyUnicode_READ(kind, data, start) == '.' && PyUnicode_READ(kind, data, start + 1) == '.')
            return true;
        start = i + 1;
    }
    return false;
}

// --- writing an object whole ---------------------------------------------------------

// The name of the local file pandas renders a CSV into, by the compression it
// infers from the URL. With these names pandas writes what it writes into the
// URL's own file object, which has no name: a gzip header without a file name,
// a zip or tar member named "zip" or "tar", and (as for a ".tar.gz" URL) an
// uncompressed tar.
Ref rendered_csv_name(Scope& scope, PyObject* url) {
    Ref common = attr(attr(scope.global("pd"_n), "io"_n), "common"_n);
    Ref method = call_method{common, "infer_compression"_n, url, "infer"_n};
    if (!method) return Ref();
    if (method.ptr() == Py_None) return text("data");
    static constexpr struct {
        const char* method;
        const char* name;
    } names[] = {
        {"gzip", ".gz"},      {"bz2", "data.bz2"}, {"xz", "data.xz"},
        {"zstd", "data.zst"}, {"zip", "zip.zip"},  {"tar", "tar.tar"},
    };
    if (PyUnicode_Check(method.ptr()))
        for (const auto& n : names)
            if (PyUnicode_CompareWithASCIIString(method.ptr(), n.method) == 0) return text(n.name);
    // A method these names do not know: the URL's own last piece gives it.
    return call_method{attr(scope.global("os"_n), "path"_n), "basename"_n, url};
}

// An Excel writer is chosen by the extension alone: "workbook" and the URL's.
Ref rendered_excel_name(Scope& scope, PyObject* url) {
    Ref parts = call_method{attr(scope.global("os"_n), "path"_n), "splitext"_n, url};
    return fstring({"workbook"_n, item{parts, integer(1)}});
}

// The object at `url` is replaced only by a complete write. `render(path)`
// makes the whole file locally first, under `name` in a temporary folder;
// then the file goes up through the file object pandas itself opens for the
// URL (s3fs, with its configuration): one PUT, or a multipart upload that
// completes last. A failure before that point leaves the object as it was:
// the file object is marked closed first, so that nothing (not even fsspec's
// __del__, which closes and so completes an open upload) can finish it, and
// then discarded, which aborts its multipart upload. An abort S3 refuses
// (s3:AbortMultipartUpload is a permission of its own) leaves an incomplete
// upload and the old object; the refusal is noted on the failure.
//
//   import fsspec, tempfile
//   opened = fsspec.open(url, mode="wb")
//   with tempfile.TemporaryDirectory() as folder:
//       local = os.path.join(folder, name)
//       render(local)
//       remote = opened.open()
//       try:
//           with open(local, "rb") as rendered:
//               while block := rendered.read(BLOCK):
//                   remote.write(block)
//           remote.close()
//       except BaseException as error:
//           for step in (lambda: setattr(remote, "closed", True), remote.discard):
//               try: step()
//               except Exception as e: error.add_note(...)
//           raise
template <class Render>
void write_whole(Scope& scope, PyObject* url, const Ref& name, Render&& render) {
    if (failed()) return;
    // Imported here, as pandas imports fsspec: the module's names stay as they are.
    Ref fsspec = steal(PyImport_ImportModule("fsspec"));
    Ref tempfile = fsspec ? steal(PyImport_ImportModule("tempfile")) : Ref();
    Ref opened = call_method{fsspec, "open"_n, url, kw("mode"_n, "wb"_n)};
    if (!name) return;
    with(call_method{tempfile, "TemporaryDirectory"_n}, [&](PyObject* folder) {
        Ref local = call_method{attr(scope.global("os"_n), "path"_n), "join"_n, folder, name};
        if (!local) return;
        render(local);
        // What the clean-up needs is at hand before the upload starts: no
        // step that can fail comes before marking the file closed.
        PyObject* const closed = "closed"_n;
        PyObject* const discard = "discard"_n;
        Ref remote = call_method{opened, "open"_n};
        if (!remote) return;
        try_except(
            [&] {
                with(call{scope.global("open"_n), local, "rb"_n}, [&](PyObject* rendered) {
                    Ref size = integer(1 << 20);
                    while (!failed()) {
                        Ref block = call_method{rendered, "read"_n, size};
                        if (!block) break;
                        const Py_ssize_t length = PyObject_Length(block.ptr());
                        if (!ok(length) || length == 0) break;
                        run(call_method{remote, "write"_n, block});
                    }
                });
                run(call_method{remote, "close"_n});
            },
            [] { return borrow(PyExc_BaseException); },
            [&](PyObject* error) {
                cleanup_step(error, "marking the upload closed", [&] { set_attr{remote, closed, Py_True}; });
                cleanup_step(error, "aborting the upload", [&] { run(call_method{remote, discard}); });
                raise_object(error);
            });
    });
}

// --- local_file_path downloads ---------------------------------------------------------

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// OSError (its errno subclass) for a failed system call on `path`.
void os_error(const std::string& path) {
    int saved = errno;
    Ref name = steal(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!name) return;
    errno = saved;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
}

// The path a descriptor stands for, as the kernel resolves it now.
bool real_path_of(int fd, std::string& out) {
    char link[64], target[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, PATH_MAX);
    if (n < 0) {
        os_error(link);
        return false;
    }
    out.assign(target, static_cast<std::size_t>(n));
    return true;
}

bool inside(const std::string& path, const std::string& root) {
    return path == root ||
           (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// mkdir, without complaint when something is there already.
bool make_folder(int parent, const std::string& piece, const std::string& shown) {
    if (::mkdirat(parent, piece.c_str(), 0777) == 0 || errno == EEXIST) return true;
    os_error(shown);
    return false;
}

Ref refuse_outside_temp(Scope& scope, PyObject* file_path, const std::string& where) {
    Ref shown = steal(PyUnicode_DecodeFSDefaultAndSize(where.data(), static_cast<Py_ssize_t>(where.size())));
    return raise{scope.global("ValueError"_n),
                 fstring({"file_path=\""_n, file_path, "\" would land outside temp/: \""_n, shown,
                          "\" is a symbolic link that leads out of it."_n})};
}

// Makes "temp/" + folder one folder at a time, each opened and resolved before
// the next is made in it, so that neither the folders nor the download leave
// the real temp/ of the working directory: "temp" itself must be a folder,
// and a symbolic link below it may only lead to somewhere inside it. Gives
// the descriptor of the last folder; what is done through it stays there.
Fd download_folder(Scope& scope, PyObject* file_path, const std::vector<std::string>& pieces) {
    std::string shown = "temp";
    if (!make_folder(AT_FDCWD, shown, shown)) return Fd();
    Fd folder(::openat(AT_FDCWD, "temp", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.fd < 0) {
        // Is "temp" a symbolic link? readlink answers only for one, where a
        // stat call would tie the wheel to glibc 2.33 or later.
        const int opened = errno;
        char target;
        if (::readlinkat(AT_FDCWD, "temp", &target, 1) >= 0) {
            refuse_outside_temp(scope, file_path, shown);
        } else {
            errno = opened;
            os_error(shown);
        }
        return Fd();
    }
    std::string root;
    if (!real_path_of(folder.fd, root)) return Fd();
    for (const std::string& piece : pieces) {
        shown += "/" + piece;
        if (!make_folder(folder.fd, piece, shown)) return Fd();
        Fd next(::openat(folder.fd, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (next.fd < 0) {
            // A file where a folder should be: as mkdir(exist_ok=True) says it.
            if (errno == ENOTDIR) errno = EEXIST;
            os_error(shown);
            return Fd();
        }
        std::string real;
        if (!real_path_of(next.fd, real)) return Fd();
        if (!inside(real, root)) {
            refuse_outside_temp(scope, file_path, shown);
            return Fd();
        }
        folder = std::move(next);
    }
    return folder;
}

// The pieces of file_path as the file system walks them ("" and "." name the
// folder they are in); the last one is the file's name.
bool split_local_path(PyObject* file_path, std::string& path, std::vector<std::string>& pieces, std::string& name) {
    Ref encoded = steal(PyUnicode_EncodeFSDefault(file_path));
    if (!encoded) return false;
    path.assign(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    if (path.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) break;
        std::string piece = path.substr(start, slash - start);
        if (!piece.empty() && piece != ".") pieces.push_back(std::move(piece));
        start = slash + 1;
    }
    name = path.substr(start);
    return true;
}

// A name of the download's own in its folder, ".download-<16 hex digits>.part".
std::string part_name() {
    static std::random_device source;
    char name[48];
    std::snprintf(name, sizeof name, ".download-%08x%08x.part", source(), source());
    return name;
}

// --- listing, existence, deletion ----------------------------------------------

VF_DEF(list_s3_objects,
       "list_s3_objects(str folder_path: str, str bucket: str = BUCKET, str prefix: Optional[str] = PREFIX) "
       "-> List[str]",
       nullptr, (PyObject* folder_path, PyObject* bucket, PyObject* prefix)) {
    Ref keys = steal(PyList_New(0));
    Ref extra = steal(PyDict_New());
    Ref listing_prefix = joined_key(prefix, folder_path);
    Ref max_keys = integer(10000);
    // One page per request; a truncated page names the next one by its token.
    while (!failed()) {
        Ref list_objects = attr(scope.global("s3_client"_n), "list_objects_v2"_n);
        Ref page = Args()
                       .kw("Bucket"_n, bucket)
                       .kw("Prefix"_n, listing_prefix)
                       .kw("MaxKeys"_n, max_keys)
                       .star_star(extra)
                       .pass_to(list_objects);
        if (!page) return Ref();
        if (contains_or_throw{page, "Contents"_n})
            for (Ref entry : iterate(item{page, "Contents"_n})) append(keys, item{entry, "Key"_n});
        Ref truncated = item{page, "IsTruncated"_n};
        if (!is_true(truncated)) return keys;
        set_item{extra, "ContinuationToken"_n, item{page, "NextContinuationToken"_n}};
    }
    return Ref();
}

VF_DEF(delete_s3_object,
       "delete_s3_object(str file_path: str, str bucket: str = BUCKET, str prefix: Optional[str] = PREFIX)", nullptr,
       (PyObject* file_path, PyObject* bucket, PyObject* prefix)) {
    Ref delete_object = attr(scope.global("s3_client"_n), "delete_object"_n);
    run(call{delete_object, kw("Bucket"_n, bucket), kw("Key"_n, optional_prefix_key(prefix, file_path))});
    return none();
}

// A HEAD request; only botocore's ClientError (missing, forbidden, no such
// bucket) means False.
VF_DEF(s3_path_exists,
       "s3_path_exists(str file_path: str, str bucket: str = BUCKET, str prefix: Optional[str] = PREFIX) -> bool",
       nullptr, (PyObject* file_path, PyObject* bucket, PyObject* prefix)) {
    Ref exists;
    try_except(
        [&] {
            Ref head_object = attr(scope.global("s3_client"_n), "head_object"_n);
            if (call{head_object, kw("Bucket"_n, bucket), kw("Key"_n, joined_key(prefix, file_path))})
                exists = boolean(true);
        },
        [&] { return attr(attr(scope.global("botocore"_n), "exceptions"_n), "ClientError"_n); },
        [&](PyObject*) { exists = boolean(false); });
    return exists;
}

// --- reading and writing -----------------------------------------------------------

// One get_object, gunzipped in memory, parsed chunk by chunk under a progress
// bar, and concatenated once.
VF_DEF(read_by_chunks,
       "read_by_chunks(str bucket: str = BUCKET, str key: str = '', int chunksize: int = 100000) -> pd.DataFrame",
       nullptr, (PyObject* bucket, PyObject* key, PyObject* chunksize)) {
    Ref get_object = attr(scope.global("s3_client"_n), "get_object"_n);
    Ref body = item{call{get_object, kw("Bucket"_n, bucket), kw("Key"_n, key)}, "Body"_n};
    Ref buffer = call{scope.global("BytesIO"_n), call_method{body, "read"_n}};
    Ref frame;
    with(call_method{scope.global("gzip"_n), "open"_n, buffer, "rb"_n}, [&](PyObject* stream) {
        Ref reader = call_method{scope.global("pd"_n), "read_csv"_n, stream, kw("chunksize"_n, chunksize),
                                 kw("iterator"_n, Py_True)};
        Ref chunks = call{scope.global("list"_n), call{scope.global("tqdm"_n), reader, kw("unit"_n, " chunks"_n)}};
        frame = call_method{scope.global("pd"_n), "concat"_n, chunks};
    });
    return frame;
}

VF_DEF(read_from_s3,
       "read_from_s3(str file_path: str, str data_format: str, str bucket: str = BUCKET, "
       "str prefix: Optional[str] = PREFIX, bool by_chunks: bool = False, int chunksize: int = 100000) "
       "-> Optional[pd.DataFrame]",
       nullptr,
       (PyObject* file_path, PyObject* data_format, PyObject* bucket, PyObject* prefix, bool by_chunks,
        PyObject* chunksize)) {
    const bool pickled = is_format(data_format, "pickle");
    if (pickled || is_format(data_format, "bytesio")) {
        Ref buffer = call{scope.global("BytesIO"_n)};
        Ref download = attr(scope.global("s3_client"_n), "download_fileobj"_n);
        run(call{download, bucket, joined_key(prefix, file_path), buffer});
        run(call_method{buffer, "seek"_n, integer(0)});
        if (pickled) return call_method{scope.global("pickle"_n), "load"_n, buffer};
        return buffer;
    }
    if (is_format(data_format, "csv") || is_format(data_format, "csv.gz")) {
        Ref key = optional_prefix_key(prefix, file_path);
        if (by_chunks)
            return call{scope.global("read_by_chunks"_n), kw("bucket"_n, bucket), kw("key"_n, key),
                        kw("chunksize"_n, chunksize)};
        return call_method{scope.global("pd"_n), "read_csv"_n, s3_url(bucket, key)};
    }
    if (is_format(data_format, "xlsx"))
        return call_method{scope.global("pd"_n), "read_excel"_n,
                           s3_url(bucket, optional_prefix_key(prefix, file_path))};
    if (is_format(data_format, "parquet"))
        return call_method{scope.global("pd"_n), "read_parquet"_n,
                           s3_url(bucket, optional_prefix_key(prefix, file_path))};
    if (is_format(data_format, "local_file_path")) {
        Ref key = joined_key(prefix, file_path);
        if (!key) return Ref();
        // The download lands at "temp/" + file_path: a path that would put it
        // (or the folders made for it) anywhere else is refused up front.
        if (leaves_temp(file_path))
            return raise{scope.global("ValueError"_n),
                         fstring({"file_path=\""_n, file_path,
                                  "\" would land outside temp/: absolute paths and \"..\" pieces are not "
                                  "allowed for local_file_path."_n})};
        std::string path, name;
        std::vector<std::string> pieces;
        if (!split_local_path(file_path, path, pieces, name)) return Ref();
        Fd folder = download_folder(scope, file_path, pieces);
        if (folder.fd < 0) return Ref();
        // The download goes to a name of its own in that folder, reached
        // through the folder's descriptor, and is then renamed onto the file's
        // name: a symbolic link there is replaced, never followed.
        const std::string part = part_name();
        Ref object = call_method{scope.global("s3_resource"_n), "Object"_n, bucket, key};
        run(call_method{object, "download_file"_n, text("/proc/self/fd/" + std::to_string(folder.fd) + "/" + part)});
        if (!failed() && ::renameat(folder.fd, part.c_str(), folder.fd, name.c_str()) != 0) os_error("temp/" + path);
        if (failed()) ::unlinkat(folder.fd, part.c_str(), 0);
        return none();
    }
    return raise{scope.global("ValueError"_n),
                 fstring({"data_format=\""_n, data_format,
                          "\" is not valid. Only (\"pickle\", \"csv\", \"csv.gz\", \"xlsx\") are allowed."_n})};
}

VF_DEF(write_to_s3,
       "write_to_s3(data: Any, str file_path: str, str data_format: str, index=True, str bucket: str = BUCKET, "
       "str prefix: Optional[str] = PREFIX)",
       nullptr,
       (PyObject* data, PyObject* file_path, PyObject* data_format, PyObject* index, PyObject* bucket,
        PyObject* prefix)) {
    if (is_format(data_format, "pickle")) {
        Ref upload = attr(scope.global("s3_client"_n), "upload_fileobj"_n);
        Ref buffer = call{scope.global("BytesIO"_n), call_method{scope.global("pickle"_n), "dumps"_n, data}};
        run(call{upload, buffer, bucket, joined_key(prefix, file_path)});
        return none();
    }
    // type(data) == BytesIO: exactly the buffer type, uploaded from where it stands.
    if (is_format(data_format, "bytesio") &&
        equals_or_throw{reinterpret_cast<PyObject*>(Py_TYPE(data)), scope.global("BytesIO"_n)}) {
        Ref upload = attr(scope.global("s3_client"_n), "upload_fileobj"_n);
        run(call{upload, data, bucket, joined_key(prefix, file_path)});
        return none();
    }
    // pandas' formats render whole before anything is sent: a write that
    // fails part-way (a bad cell, an interrupt) leaves the object as it was.
    if (const bool csv = is_format(data_format, "csv"); csv || is_format(data_format, "xlsx")) {
        Ref render = attr(data, csv ? "to_csv"_n : "to_excel"_n);
        Ref url = s3_url(bucket, joined_key(prefix, file_path));
        if (!url) return Ref();
        Ref local_name = csv ? rendered_csv_name(scope, url.ptr()) : rendered_excel_name(scope, url.ptr());
        write_whole(scope, url.ptr(), local_name,
                    [&](const Ref& local) { run(call{render, local, kw("index"_n, index)}); });
        return none();
    }
    if (is_format(data_format, "local_file_path")) {
        assert_that([&] { return PyUnicode_CheckExact(data); },
                    [] { return text("`data` must be passed in as a string for `local_file_path`."); });
        Ref object = call_method{scope.global("s3_resource"_n), "Object"_n, bucket, joined_key(prefix, file_path)};
        run(call_method{object, "upload_file"_n, data});
        return none();
    }
    return raise{scope.global("ValueError"_n),
                 fstring({"data_format=\""_n, data_format,
                          "\" is not valid. Only (\"pickle\", \"bytesio\", \"csv\", \"xlsx\") are allowed."_n})};
}

// --- local and S3 folders ----------------------------------------------------------

// rm -r on the path; its outputs and exit code are printed, never raised.
VF_DEF(delete_local_folder, "delete_local_folder(str folder_path: str)", nullptr, (PyObject* folder_path)) {
    Ref subprocess = scope.global("subprocess"_n);
    // "--" ends rm's options: a folder named "-f" or "--help" is a path too.
    Ref argv = make_list{"rm"_n, "-r"_n, "--"_n, folder_path};
    Ref pipe = attr(subprocess, "PIPE"_n);
    Ref process = call{attr(subprocess, "Popen"_n), argv, kw("stdout"_n, pipe), kw("stderr"_n, pipe)};
    auto [out, err] = unpack<2>(call_method{process, "communicate"_n});
    // Every byte shows: what is not ASCII is written as a \x.. escape, so a
    // removal that already ran is never turned into a decoding error.
    Ref print = scope.global("print"_n);
    run(call{print, fstring({"Output: "_n, call_method{out, "decode"_n, "ascii"_n, "backslashreplace"_n}})});
    run(call{print, fstring({"Error: "_n, call_method{err, "decode"_n, "ascii"_n, "backslashreplace"_n}})});
    run(call{print, fstring({"code: "_n, str_of(attr(process, "returncode"_n))})});
    return none();
}

// Deletes what lies under the folder. The filter prefix ends with "/", so the
// folder "old" leaves its sibling "older/" alone.
VF_DEF(delete_s3_folder,
       "delete_s3_folder(str folder_path: str, str bucket: str = BUCKET, str prefix: Optional[str] = PREFIX)", nullptr,
       (PyObject* folder_path, PyObject* bucket, PyObject* prefix)) {
    Ref bucket_resource = call_method{scope.global("s3_resource"_n), "Bucket"_n, bucket};
    Ref folder = joined_key(prefix, folder_path);
    if (folder && PyUnicode_READ_CHAR(folder.ptr(), PyUnicode_GET_LENGTH(folder.ptr()) - 1) != '/')
        folder = fstring({folder, "/"_n});
    Ref objects = call_method{attr(bucket_resource, "objects"_n), "filter"_n, kw("Prefix"_n, folder)};
    run(call_method{objects, "delete"_n});
    run(call{scope.global("print"_n),
             fstring({"s3://"_n, bucket, "/"_n, prefix, "/"_n, folder_path, " was deleted."_n})});
    return none();
}

// --- module body -------------------------------------------------------------------

void body(Body& b) {
    b.import("os");
    b.from_import("pathlib", {"Path"});
    b.import("warnings");
    b.import("pickle");
    b.import("gzip");
    b.import("subprocess");
    b.from_import("typing", {"Any", "List", "Optional"});
    b.from_import("io", {"BytesIO"});
    b.import_as("pandas", "pd");
    b.from_import("tqdm", {"tqdm"});

    b.show_warnings_from_environment();
    // Without boto3 the module still loads; s3_client and s3_resource stay
    // unbound and the functions that need them fail with NameError.
    b.guarded_import(PyExc_ModuleNotFoundError, {}, "'boto3' is not installed.", [&] {
        b.import("boto3");
        b.set("s3_client", call_method{b.get("boto3"), "client"_n, "s3"_n});
        b.set("s3_resource", call_method{b.get("boto3"), "resource"_n, "s3"_n});
    });
    b.guarded_import(PyExc_ModuleNotFoundError, {}, "'botocore' is not installed.", [&] { b.import("botocore"); });

    b.set("BUCKET", call_method{attr(b.get("os"), "environ"_n), "get"_n, "BRIMEL_SANDBOX_BUCKET"_n, "NOT_DEFINED"_n});
    b.set("PREFIX", text("brimel_common_s3"));

    for (const Def* d : {&list_s3_objects, &delete_s3_object, &s3_path_exists, &read_by_chunks, &read_from_s3,
                         &write_to_s3, &delete_local_folder, &delete_s3_folder})
        b.def(*d);
}

}  // namespace

VF_BUILTINS("ValueError", "list", "open", "print");
VF_MODULE(objstore, "velmor_data.from_s3.objstore", "velmor_data/from_s3/objstore", nullptr, body)
