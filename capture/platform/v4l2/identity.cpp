/*
 * Builds a capture node's id, display name and model text from one UdevDevice, trying sources in
 * order of preference until one is not blank. A missing property reads as an empty string, so the
 * fallback chains need no separate check for absence. deviceId sees one node at a time and may
 * give two nodes the same id; distinguishIds then takes the whole list and lengthens those that
 * clash.
 */
#include "capture/platform/v4l2/identity.h"

#include <cctype>
#include <map>
#include <string_view>

#include "base/utf8.h"

namespace pavisto::platform::v4l2 {
namespace {

// indexOf looks for this marker in udev's links and deviceId appends it again, so both must use
// the same text.
constexpr std::string_view indexMarker = "-video-index";

// Text of nothing but whitespace comes back empty, which firstOf and distinguishIds treat as
// absent.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return validUtf8(text.substr(first, last - first + 1));
}

// udev's *_ENC properties keep the hardware's own spelling with "\xNN" escapes.
std::string decodedUdevString(std::string_view encoded) {
    std::string text;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // An escape cut off by the end of the string stays plain text. "\x20" becomes one space;
        // two checked hex digits give at most 255, so stoi cannot throw.
        if (encoded[i] == '\\' && i + 3 < encoded.size() && encoded[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(encoded[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(encoded[i + 3]))) {
            text += static_cast<char>(std::stoi(std::string(encoded.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        } else {
            text += encoded[i];
        }
    }
    return text;
}

// Remove events carry no sysfs attributes; the index survives in udev's own link names.
std::string indexOf(const UdevDevice& device) {
    if (!device.index.empty()) return device.index;
    std::string_view links = device.property("DEVLINKS");
    while (!links.empty()) {
        const auto end = links.find(' ');
        std::string_view link = links.substr(0, end);
        if (const auto at = link.rfind(indexMarker); at != std::string_view::npos) {
            std::string_view digits = link.substr(at + indexMarker.size());
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos)
                return std::string(digits);
        }
        // After the last link `end` is npos, and npos + 1 wraps to 0, which would search that link
        // again forever; the empty view ends the loop.
        links = end == std::string_view::npos ? std::string_view{} : links.substr(end + 1);
    }
    return "0";
}

std::string firstOf(std::initializer_list<std::string> candidates) {
    for (const auto& candidate : candidates) {
        if (auto text = trimmed(candidate); !text.empty()) return text;
    }
    return {};
}

}  // namespace

// The static empty string outlives the call, so callers may keep the reference or a view of it. An
// absent key and an empty value look alike.
const std::string& UdevDevice::property(const std::string& key) const {
    static const std::string none;
    const auto found = properties.find(key);
    return found == properties.end() ? none : found->second;
}

std::string deviceId(const UdevDevice& device) {
    const std::string suffix = std::string(indexMarker) + indexOf(device);
    // Without a real serial number udev's ID_SERIAL is only vendor and model, the same for two
    // identical cameras; the bus path tells those apart.
    const std::string& bus = device.property("ID_BUS");
    const std::string& serial = device.property("ID_SERIAL");
    // Bus "usb", serial "Acme_Cam_7" and index 0 give "usb-Acme_Cam_7-video-index0".
    if (!bus.empty() && !serial.empty() && !device.property("ID_SERIAL_SHORT").empty())
        return validUtf8(bus + "-" + serial + suffix);
    if (const std::string& path = device.property("ID_PATH"); !path.empty()) return validUtf8(path + suffix);
    // No udev database: the sysfs path of the hardware the node hangs off is the bus path. Virtual
    // nodes (loopback) have no such parent; their own path is all there is.
    std::string_view devpath = device.devpath;
    if (const auto at = devpath.rfind("/video4linux/"); at != std::string_view::npos &&
                                                        !devpath.starts_with("/devices/virtual/"))
        return validUtf8(std::string(devpath.substr(0, at)) + suffix);
    // The whole path includes the node's own name, so it gets no index suffix.
    if (!devpath.empty()) return validUtf8(devpath);
    return validUtf8(device.sysname.empty() ? std::string("video") : device.sysname);
}

// Each pass counts the ids before changing any, so every holder of a shared id gets its suffix,
// the last one too. Three claims of "cam" on buses 1, 1 and 2 become "cam-1", "cam-1" and "cam-2";
// the second pass then touches just the first two, giving "cam-1-video0" and "cam-1-video1".
void distinguishIds(std::vector<IdClaim>& claims) {
    auto suffixShared = [&claims](std::string IdClaim::*by) {
        std::map<std::string, int> counts;
        for (const IdClaim& claim : claims) ++counts[claim.id];
        for (IdClaim& claim : claims) {
            const std::string suffix = trimmed(claim.*by);
            if (counts[claim.id] > 1 && !suffix.empty()) claim.id += "-" + suffix;
        }
    };
    suffixShared(&IdClaim::busInfo);
    suffixShared(&IdClaim::sysname);
}

std::string deviceName(std::string_view card, const UdevDevice& device) {
    std::string name = firstOf({std::string(card), device.property("ID_V4L_PRODUCT"), device.sysname});
    return name.empty() ? "Video device" : name;
}

std::string deviceModel(const UdevDevice& device, std::string_view driver) {
    const std::string vendor = firstOf({device.property("ID_VENDOR_FROM_DATABASE"),
                                        decodedUdevString(device.property("ID_VENDOR_ENC")),
                                        device.usbManufacturer, device.property("ID_VENDOR")});
    const std::string product = firstOf({device.property("ID_MODEL_FROM_DATABASE"),
                                         decodedUdevString(device.property("ID_MODEL_ENC")),
                                         device.usbProduct, device.property("ID_MODEL")});
    const std::string vendorId = firstOf({device.property("ID_VENDOR_ID"), device.usbVendorId});
    const std::string productId = firstOf({device.property("ID_MODEL_ID"), device.usbProductId});

    std::string model = vendor;
    if (!product.empty()) model += (model.empty() ? "" : " ") + product;
    // The ids count only as a pair. "Acme", "Cam", "1234" and "5678" give "Acme Cam (1234:5678)";
    // with both names blank the result is "1234:5678".
    if (!vendorId.empty() && !productId.empty()) {
        const std::string ids = vendorId + ":" + productId;
        model = model.empty() ? ids : model + " (" + ids + ")";
    }
    if (model.empty()) model = trimmed(driver);
    return model.empty() ? "V4L2 device" : model;
}

}  // namespace pavisto::platform::v4l2
