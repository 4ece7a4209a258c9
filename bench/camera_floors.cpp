// The library floor of a camera frame: the bare TurboJPEG and libyuv calls that each way of making a
// stream part from it needs, on prepared buffers, as best-of-N CPU milliseconds per frame. Links
// nothing of the helper. bench/vm_cameras.sh sets these beside the helper's own cost.
//
//   camera_floors FORMAT WIDTH HEIGHT        FORMAT: yuyv or mjpeg
//
// One JSON line per way:
//   yuyv:  yuyv_from_planes (YUY2ToI420, tjCompressFromYUVPlanes) and yuyv_through_bgra
//          (YUY2ToARGB, tjCompress2 BGRX), at full size, as for a camera whose frames fit;
//   mjpeg: mjpeg_forward (one copy) when the longest edge is at most 1440, otherwise
//          mjpeg_decode_scale_encode (full-size tjDecompressToYUVPlanes, ScalePlane per plane to
//          1440 on the longest edge, tjCompressFromYUVPlanes) and mjpeg_dct_scale_encode (the
//          same, decoded at the smallest DCT scaling factor that is not below the target).
// Stream parts are 4:2:0 at quality 72, as the helper makes them; camera JPEGs are 4:2:2 at
// quality 85, as webcams make them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <libyuv.h>
#include <turbojpeg.h>

namespace {

constexpr int partQuality = 72;
constexpr int cameraQuality = 85;
constexpr double maxEdge = 1440;
constexpr int runs = 9;
// Each run repeats the work for at least this long, so the clock's grain does not count.
constexpr double runMs = 60;

double cpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

template <typename Work>
double bestMsPerFrame(Work&& work) {
    work();  // warm caches and lazily built tables
    const double start = cpuMs();
    work();
    const int frames = std::max(1, static_cast<int>(runMs / std::max(cpuMs() - start, 0.01)));
    double best = std::numeric_limits<double>::infinity();
    for (int run = 0; run < runs; ++run) {
        const double begin = cpuMs();
        for (int i = 0; i < frames; ++i) work();
        best = std::min(best, (cpuMs() - begin) / frames);
    }
    return best;
}

// Gradients under rows of dark glyph-sized blocks on light bands: flat areas, smooth ramps and
// sharp edges, as a camera pointed at a desk with a screen on it might see.
std::vector<std::uint8_t> picture(int width, int height) {
    std::vector<std::uint8_t> bgra(4u * width * height);
    std::uint32_t seed = 12345;
    auto random = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
    const int line = std::max(8, height / 40);
    for (int y = 0; y < height; ++y) {
        // A third of the rows are paper with lines of text; the rest is smooth colour.
        const bool band = (y / (6 * line)) % 3 == 1;
        const bool glyphRow = band && y % line < line / 2;
        int glyphLeft = 0;
        bool inGlyph = false;
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            if (band) {
                if (x >= glyphLeft) {
                    inGlyph = glyphRow && !inGlyph;
                    glyphLeft = x + (inGlyph ? 2 + random() % 8 : 1 + random() % 6);
                }
                const std::uint8_t v = inGlyph ? 30 : 235;
                p[0] = p[1] = p[2] = v;
            } else {
                p[0] = static_cast<std::uint8_t>(255 * x / width);
                p[1] = static_cast<std::uint8_t>(255 * y / height);
                p[2] = static_cast<std::uint8_t>(255 * (x + y) / (width + height));
            }
            p[3] = 255;
        }
    }
    return bgra;
}

struct Planes {
    std::vector<std::uint8_t> y, u, v;
    int width = 0, height = 0, chromaWidth = 0, chromaHeight = 0;

    Planes(int width, int height, int subsampling)
        : width(width), height(height), chromaWidth(tjPlaneWidth(1, width, subsampling)),
          chromaHeight(tjPlaneHeight(1, height, subsampling)) {
        y.resize(static_cast<std::size_t>(width) * height);
        u.resize(static_cast<std::size_t>(chromaWidth) * chromaHeight);
        v.resize(u.size());
    }
    unsigned char* pointers[3];
    int strides[3];
    unsigned char** planes() {
        pointers[0] = y.data(), pointers[1] = u.data(), pointers[2] = v.data();
        strides[0] = width, strides[1] = strides[2] = chromaWidth;
        return pointers;
    }
};

struct Encoder {
    tjhandle handle = tjInitCompress();
    std::vector<unsigned char> out;
    unsigned long size = 0;

    Encoder(int width, int height) : out(tjBufSize(width, height, TJSAMP_420)) {}
    ~Encoder() { tjDestroy(handle); }

    void fromPlanes(Planes& planes) {
        unsigned char* buffer = out.data();
        size = out.size();
        auto** sources = const_cast<const unsigned char**>(planes.planes());
        check(tjCompressFromYUVPlanes(handle, sources, planes.width, planes.strides, planes.height, TJSAMP_420,
                                      &buffer, &size, partQuality, TJFLAG_NOREALLOC));
    }
    void fromBgra(const std::uint8_t* pixels, int width, int height) {
        unsigned char* buffer = out.data();
        size = out.size();
        check(tjCompress2(handle, pixels, width, 4 * width, height, TJPF_BGRX, &buffer, &size, TJSAMP_420,
                          partQuality, TJFLAG_NOREALLOC));
    }
    void check(int status) {
        if (status != 0) {
            std::fprintf(stderr, "camera_floors: %s\n", tjGetErrorStr2(handle));
            std::exit(1);
        }
    }
};

void report(const char* floor, const char* format, int width, int height, int outWidth, int outHeight, double ms,
            unsigned long bytes) {
    std::printf("{\"floor\":\"%s\",\"format\":\"%s\",\"width\":%d,\"height\":%d,\"out_width\":%d,\"out_height\":%d,"
                "\"ms\":%.4f,\"bytes\":%lu}\n",
                floor, format, width, height, outWidth, outHeight, ms, bytes);
    std::fflush(stdout);
}

void yuyvFloors(int width, int height) {
    const std::vector<std::uint8_t> bgra = picture(width, height);
    std::vector<std::uint8_t> yuyv(2u * ((width + 1) / 2 * 2) * height);
    const int yuyvStride = 2 * ((width + 1) / 2 * 2);
    libyuv::ARGBToYUY2(bgra.data(), 4 * width, yuyv.data(), yuyvStride, width, height);

    Encoder encoder(width, height);
    Planes planes(width, height, TJSAMP_420);
    const double fromPlanes = bestMsPerFrame([&] {
        planes.planes();
        libyuv::YUY2ToI420(yuyv.data(), yuyvStride, planes.y.data(), planes.width, planes.u.data(),
                           planes.chromaWidth, planes.v.data(), planes.chromaWidth, width, height);
        encoder.fromPlanes(planes);
    });
    report("yuyv_from_planes", "yuyv", width, height, width, height, fromPlanes, encoder.size);

    std::vector<std::uint8_t> converted(4u * width * height);
    const double throughBgra = bestMsPerFrame([&] {
        libyuv::YUY2ToARGB(yuyv.data(), yuyvStride, converted.data(), 4 * width, width, height);
        encoder.fromBgra(converted.data(), width, height);
    });
    report("yuyv_through_bgra", "yuyv", width, height, width, height, throughBgra, encoder.size);
}

void mjpegFloors(int width, int height) {
    // The camera's frame.
    const std::vector<std::uint8_t> bgra = picture(width, height);
    tjhandle compressor = tjInitCompress();
    unsigned char* camera = nullptr;
    unsigned long cameraSize = 0;
    if (tjCompress2(compressor, bgra.data(), width, 4 * width, height, TJPF_BGRX, &camera, &cameraSize, TJSAMP_422,
                    cameraQuality, 0) != 0) {
        std::fprintf(stderr, "camera_floors: %s\n", tjGetErrorStr2(compressor));
        return;
    }
    tjDestroy(compressor);

    if (std::max(width, height) <= maxEdge) {
        std::vector<unsigned char> copy(cameraSize);
        const double forward = bestMsPerFrame([&] {
            std::memcpy(copy.data(), camera, cameraSize);
            // Keep the copy from being optimised away.
            asm volatile("" : : "r"(copy.data()) : "memory");
        });
        report("mjpeg_forward", "mjpeg", width, height, width, height, forward, cameraSize);
        tjFree(camera);
        return;
    }

    const double factor = maxEdge / std::max(width, height);
    const int outWidth = std::max(1, static_cast<int>(std::lround(width * factor)));
    const int outHeight = std::max(1, static_cast<int>(std::lround(height * factor)));
    tjhandle decoder = tjInitDecompress();
    Encoder encoder(outWidth, outHeight);
    Planes scaled(outWidth, outHeight, TJSAMP_420);

    // Decodes at `decodedWidth` x `decodedHeight` (a DCT scaling of the frame), then scales each
    // plane to the part's size.
    auto decodeScaleEncode = [&](int decodedWidth, int decodedHeight) {
        Planes decoded(decodedWidth, decodedHeight, TJSAMP_422);
        return bestMsPerFrame([&] {
            if (tjDecompressToYUVPlanes(decoder, camera, cameraSize, decoded.planes(), decodedWidth, decoded.strides,
                                        decodedHeight, 0) != 0) {
                std::fprintf(stderr, "camera_floors: %s\n", tjGetErrorStr2(decoder));
                std::exit(1);
            }
            scaled.planes();
            libyuv::ScalePlane(decoded.y.data(), decoded.width, decoded.width, decoded.height, scaled.y.data(),
                               scaled.width, scaled.width, scaled.height, libyuv::kFilterBilinear);
            libyuv::ScalePlane(decoded.u.data(), decoded.chromaWidth, decoded.chromaWidth, decoded.chromaHeight,
                               scaled.u.data(), scaled.chromaWidth, scaled.chromaWidth, scaled.chromaHeight,
                               libyuv::kFilterBilinear);
            libyuv::ScalePlane(decoded.v.data(), decoded.chromaWidth, decoded.chromaWidth, decoded.chromaHeight,
                               scaled.v.data(), scaled.chromaWidth, scaled.chromaWidth, scaled.chromaHeight,
                               libyuv::kFilterBilinear);
            encoder.fromPlanes(scaled);
        });
    };

    const double full = decodeScaleEncode(width, height);
    report("mjpeg_decode_scale_encode", "mjpeg", width, height, outWidth, outHeight, full, encoder.size);

    // The smallest scaling factor whose picture is still at least the part's size.
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    int dctWidth = width, dctHeight = height;
    for (int i = 0; i < count; ++i) {
        const int w = TJSCALED(width, factors[i]), h = TJSCALED(height, factors[i]);
        if (w >= outWidth && h >= outHeight && static_cast<long>(w) * h < static_cast<long>(dctWidth) * dctHeight)
            dctWidth = w, dctHeight = h;
    }
    const double dct = decodeScaleEncode(dctWidth, dctHeight);
    report("mjpeg_dct_scale_encode", "mjpeg", width, height, outWidth, outHeight, dct, encoder.size);
    std::fprintf(stderr, "camera_floors: DCT-scaled decoding at %dx%d\n", dctWidth, dctHeight);

    tjDestroy(decoder);
    tjFree(camera);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s yuyv|mjpeg WIDTH HEIGHT\n", argv[0]);
        return 2;
    }
    const std::string format = argv[1];
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    if (width < 2 || height < 2 || width > 8192 || height > 8192 || (format != "yuyv" && format != "mjpeg")) {
        std::fprintf(stderr, "usage: %s yuyv|mjpeg WIDTH HEIGHT (2 to 8192 each)\n", argv[0]);
        return 2;
    }
    if (format == "yuyv") yuyvFloors(width, height);
    else mjpegFloors(width, height);
    return 0;
}
