#include "platform/pipewire/stream_formats.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/pod/builder.h>

#include "platform/plane_layout.h"

namespace pavisto::platform::pipewire {
namespace {

struct RawFormat {
    spa_video_format spa;
    PixelFormat pixels;
};

// In order of preference: what the stream encodes without conversion first.
constexpr RawFormat rawFormats[] = {
    {SPA_VIDEO_FORMAT_YUY2, PixelFormat::yuyv}, {SPA_VIDEO_FORMAT_UYVY, PixelFormat::uyvy},
    {SPA_VIDEO_FORMAT_NV12, PixelFormat::nv12}, {SPA_VIDEO_FORMAT_I420, PixelFormat::i420},
    {SPA_VIDEO_FORMAT_BGRA, PixelFormat::bgra}, {SPA_VIDEO_FORMAT_BGRx, PixelFormat::bgrx},
    {SPA_VIDEO_FORMAT_RGB, PixelFormat::rgb24}, {SPA_VIDEO_FORMAT_BGR, PixelFormat::bgr24},
};

// Sizes and rates as ranges: the camera's offer decides; where it leaves a choice, a large
// picture at 30 frames a second.
void sizeAndRate(spa_pod_builder& b) {
    spa_pod_frame choice;
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_rectangle(&b, 1920, 1080);
    spa_pod_builder_rectangle(&b, 1, 1);
    spa_pod_builder_rectangle(&b, 16384, 16384);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&b, 30, 1);
    spa_pod_builder_fraction(&b, 0, 1);
    spa_pod_builder_fraction(&b, 1000, 1);
    spa_pod_builder_pop(&b, &choice);
}

const spa_pod* formatParam(spa_pod_builder& b, std::uint32_t subtype, std::optional<spa_video_format> raw) {
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, subtype);
    if (raw) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&b, *raw);
    }
    sizeAndRate(b);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// A property's values as the pod holds them, and how they leave a choice: fixed (one value), an
// enumeration (the default first, then each), or a range (default, least, largest, and a step's
// step). Nothing when it is missing or not of `podType`.
template <typename T>
struct Offered {
    std::uint32_t choice = SPA_CHOICE_None;
    std::vector<T> values;
};

template <typename T>
Offered<T> offered(const spa_pod* object, std::uint32_t key, std::uint32_t podType) {
    const spa_pod_prop* prop = spa_pod_find_prop(object, nullptr, key);
    if (!prop) return {};
    std::uint32_t count = 0, choice = SPA_CHOICE_None;
    const spa_pod* values = spa_pod_get_values(&prop->value, &count, &choice);
    const std::uint32_t size = SPA_POD_BODY_SIZE(values);
    if (SPA_POD_TYPE(values) != podType || size < sizeof(T) || count == 0) return {};
    Offered<T> found{choice, {}};
    for (std::uint32_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, static_cast<const std::uint8_t*>(SPA_POD_BODY_CONST(values)) + std::size_t{i} * size,
                    sizeof value);
        found.values.push_back(value);
    }
    return found;
}

bool isRange(std::uint32_t choice, std::size_t count) {
    return (choice == SPA_CHOICE_Range && count >= 3) || (choice == SPA_CHOICE_Step && count >= 3);
}

// The values to choose from: each of an enumeration, the one a fixed value is.
template <typename T>
std::vector<T> listed(const Offered<T>& offer) {
    if (offer.values.empty()) return {};
    if (offer.choice == SPA_CHOICE_Enum) return offer.values;
    return {offer.values[0]};
}

// Sizes: a range or step by the sizes the seam asks such a camera at.
std::vector<spa_rectangle> sizeChoices(const spa_pod* object) {
    const auto offer = offered<spa_rectangle>(object, SPA_FORMAT_VIDEO_size, SPA_TYPE_Rectangle);
    if (!isRange(offer.choice, offer.values.size())) return listed(offer);
    const spa_rectangle step = offer.choice == SPA_CHOICE_Step && offer.values.size() >= 4 ? offer.values[3]
                                                                                            : spa_rectangle{1, 1};
    std::vector<spa_rectangle> sizes;
    for (const Extent& size : sizesWithin({offer.values[1].width, offer.values[1].height},
                                          {offer.values[2].width, offer.values[2].height}, {step.width, step.height}))
        sizes.push_back({size.width, size.height});
    return sizes;
}

// Rates: a range by the one rate the seam asks such a camera at.
std::vector<spa_fraction> rateChoices(const spa_pod* object) {
    const auto offer = offered<spa_fraction>(object, SPA_FORMAT_VIDEO_framerate, SPA_TYPE_Fraction);
    if (!isRange(offer.choice, offer.values.size())) return listed(offer);
    const Rate rate = rateWithin({offer.values[1].num, offer.values[1].denom}, {offer.values[2].num, offer.values[2].denom});
    return {{rate.numerator, rate.denominator}};
}

std::optional<spa_video_format> spaFormatOf(PixelFormat format) {
    for (const RawFormat& raw : rawFormats)
        if (raw.pixels == format) return raw.spa;
    return std::nullopt;
}

}  // namespace

std::vector<const spa_pod*> enumFormats(spa_pod_builder& builder) {
    std::vector<const spa_pod*> params;
    for (const RawFormat& format : rawFormats)
        params.push_back(formatParam(builder, SPA_MEDIA_SUBTYPE_raw, format.spa));
    params.push_back(formatParam(builder, SPA_MEDIA_SUBTYPE_mjpg, std::nullopt));
    // A builder that ran out of room returns what it could not finish as null.
    std::erase(params, nullptr);
    return params;
}

std::vector<CameraMode> offeredModes(const spa_pod* enumFormat) {
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (!enumFormat || !spa_pod_is_object_type(enumFormat, SPA_TYPE_OBJECT_Format) ||
        spa_format_parse(enumFormat, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
        return {};
    std::vector<PixelFormat> formats;
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        formats.push_back(PixelFormat::jpeg);
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        for (std::uint32_t id : listed(offered<std::uint32_t>(enumFormat, SPA_FORMAT_VIDEO_format, SPA_TYPE_Id))) {
            const auto* known = std::find_if(std::begin(rawFormats), std::end(rawFormats),
                                             [&](const RawFormat& f) { return f.spa == id; });
            if (known != std::end(rawFormats)) formats.push_back(known->pixels);
        }
    }
    const auto sizes = sizeChoices(enumFormat);
    auto rates = rateChoices(enumFormat);
    // A node that names no rate leaves it to the link.
    if (rates.empty()) rates.push_back({0, 0});
    std::vector<CameraMode> modes;
    for (PixelFormat format : formats)
        for (const spa_rectangle& size : sizes)
            for (const spa_fraction& rate : rates) {
                const CameraMode mode{format, size.width, size.height, rate.denom ? rate.num : 0, rate.num ? rate.denom : 0};
                if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
            }
    return modes;
}

std::vector<CameraMode> offerOrder(const std::vector<CameraMode>& offered, std::size_t most) {
    std::vector<CameraMode> distinct;
    for (const CameraMode& mode : offered)
        if (std::find(distinct.begin(), distinct.end(), mode) == distinct.end()) distinct.push_back(mode);
    std::vector<CameraMode> order;
    for (std::size_t index : rankModes(distinct)) {
        if (order.size() == most) break;
        order.push_back(distinct[index]);
    }
    return order;
}

namespace {

bool isYCbCr(PixelFormat format) {
    return format == PixelFormat::yuyv || format == PixelFormat::uyvy || format == PixelFormat::nv12 ||
           format == PixelFormat::i420;
}

const spa_pod* modeFormat(spa_pod_builder& b, const CameraMode& mode, bool videoRange) {
    const auto raw = spaFormatOf(mode.format);
    spa_pod_frame object;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
    spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
    spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
    spa_pod_builder_id(&b, raw ? SPA_MEDIA_SUBTYPE_raw : SPA_MEDIA_SUBTYPE_mjpg);
    if (raw) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
        spa_pod_builder_id(&b, *raw);
    }
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
    spa_pod_builder_rectangle(&b, mode.width, mode.height);
    if (mode.rateNumerator != 0 && mode.rateDenominator != 0) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
        spa_pod_builder_fraction(&b, mode.rateNumerator, mode.rateDenominator);
    }
    if (videoRange) {
        spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_colorRange, 0);
        spa_pod_builder_id(&b, SPA_VIDEO_COLOR_RANGE_16_235);
    }
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

}  // namespace

std::vector<const spa_pod*> modeFormats(spa_pod_builder& b, const std::vector<CameraMode>& modes) {
    std::vector<const spa_pod*> params;
    for (const CameraMode& mode : modes) {
        if (!spaFormatOf(mode.format) && mode.format != PixelFormat::jpeg) continue;
        // A range offered as a choice would lose to the node's own default: a node that can give
        // video range is asked for it alone first.
        if (isYCbCr(mode.format)) params.push_back(modeFormat(b, mode, true));
        params.push_back(modeFormat(b, mode, false));
    }
    std::erase(params, nullptr);
    return params;
}

const spa_pod* bufferParam(spa_pod_builder& b, const Negotiated& format) {
    spa_pod_frame object, choice;
    spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
    // Enough to spare: frames hold a few (the newest, one being encoded, one waiting for a
    // snapshot) while the camera fills the others.
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_buffers, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, 8);
    spa_pod_builder_int(&b, 2);
    spa_pod_builder_int(&b, 16);
    spa_pod_builder_pop(&b, &choice);
    // Raw pictures may come as one block (room for every plane) or a block per plane (the first
    // plane's least). A JPEG gets room for twice its pixels, more than any camera's needs; a
    // camera that says its own smaller size is taken at its word down to a quarter of that.
    const std::size_t pixels = static_cast<std::size_t>(format.width) * static_cast<std::size_t>(format.height);
    const bool jpeg = format.format == PixelFormat::jpeg;
    const std::size_t size =
        jpeg ? 2 * pixels : blockBytes(format.format, leastBlockStride(format.format, format.width), format.height);
    const std::size_t least = jpeg ? pixels / 2
                                   : rowBytes(format.format, format.width) * planeRows(format.format, format.height);
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_size, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, static_cast<std::int32_t>(std::min<std::size_t>(size, INT32_MAX)));
    spa_pod_builder_int(&b, static_cast<std::int32_t>(std::min<std::size_t>(least, INT32_MAX)));
    spa_pod_builder_int(&b, INT32_MAX);
    spa_pod_builder_pop(&b, &choice);
    // Memory the stream maps for us; DMA buffers would need importing.
    spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
    spa_pod_builder_int(&b, (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd));
    spa_pod_builder_pop(&b, &choice);
    return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

const spa_pod* headerParam(spa_pod_builder& b) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
}

std::optional<Negotiated> parseFormat(const spa_pod* format) {
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (!format || spa_format_parse(format, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video)
        return std::nullopt;
    Negotiated negotiated;
    if (mediaSubtype == SPA_MEDIA_SUBTYPE_raw) {
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(format, &info) < 0) return std::nullopt;
        const auto* known = std::find_if(std::begin(rawFormats), std::end(rawFormats),
                                         [&](const RawFormat& f) { return f.spa == info.format; });
        if (known == std::end(rawFormats)) return std::nullopt;
        negotiated.format = known->pixels;
        negotiated.width = static_cast<int>(info.size.width);
        negotiated.height = static_cast<int>(info.size.height);
        negotiated.range = info.color_range == SPA_VIDEO_COLOR_RANGE_0_255 ? ColourRange::full : ColourRange::video;
        switch (info.color_matrix) {
        case SPA_VIDEO_COLOR_MATRIX_BT709:
        case SPA_VIDEO_COLOR_MATRIX_SMPTE240M: negotiated.matrix = ColourMatrix::bt709; break;
        case SPA_VIDEO_COLOR_MATRIX_BT2020: negotiated.matrix = ColourMatrix::bt2020; break;
        default: negotiated.matrix = ColourMatrix::bt601; break;
        }
    } else if (mediaSubtype == SPA_MEDIA_SUBTYPE_mjpg) {
        spa_video_info_mjpg info{};
        if (spa_format_video_mjpg_parse(format, &info) < 0) return std::nullopt;
        negotiated.format = PixelFormat::jpeg;
        negotiated.width = static_cast<int>(info.size.width);
        negotiated.height = static_cast<int>(info.size.height);
    } else {
        return std::nullopt;
    }
    if (negotiated.width <= 0 || negotiated.height <= 0) return std::nullopt;
    return negotiated;
}

}  // namespace pavisto::platform::pipewire
