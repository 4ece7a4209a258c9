/*
 * Derives a camera's id, name and model from its udev description. deviceId prefers a name built
 * from the USB strings and serial number, then the bus path, then the kernel's own path or name.
 * The helpers follow udev's replacement rules for hardware strings, so the result depends on their
 * exact order and limits. deviceName and deviceModel are for display and take the first candidate
 * with any text in it.
 */
#include "platform/udev_names.h"

#include <cctype>
#include <string_view>

#include "base/utf8.h"

namespace pavisto::platform {
namespace {

// udev's *_ENC properties keep the hardware's own spelling with "\xNN" escapes.
std::string decodedUdevString(std::string_view encoded) {
    std::string text;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        // Decodes only a complete escape, so "Cam\x20A" becomes "Cam A" while a cut-off "\x2" at
        // the end is kept as it is. Checking both digits first also means stoi cannot throw.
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

// The cast is needed because isspace is undefined for negative char values.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// udev's rule for hardware strings in names: leading and trailing white space goes, each run of it
// inside becomes one '_', and at most `most` characters are read and written.
std::string whitespaceReplaced(std::string_view text, std::size_t most) {
    std::string to;
    std::size_t i = text.find_first_not_of(" \t\n\r");
    if (i == std::string_view::npos) return to;
    bool space = false;
    // `most` limits the characters read as well as those written, and skipped white space counts:
    // with 5, "ab   cd" gives "ab". A run is only remembered here and written when a further
    // character follows, so trailing space leaves no '_'.
    for (; to.size() < most && i < most && i < text.size(); ++i) {
        if (isSpace(text[i])) {
            space = true;
            continue;
        }
        if (space) {
            if (to.size() + 1 >= most) break;
            to += '_';
            space = false;
        }
        to += text[i];
    }
    return to;
}

// The length of the valid UTF-8 sequence at `at` (1 for ASCII), or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead >> 5 == 0x6 ? 2 : lead >> 4 == 0xe ? 3 : lead >> 3 == 0x1e ? 4 : 0;
    if (length <= 1) return length;
    if (at + length > text.size()) return 0;
    // Keeps the payload bits of the lead byte. For C3 A9 the length is 2, the mask 0x1f and the
    // start value 3; the next byte adds 0x29, giving 0xE9.
    char32_t code = lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80) return 0;
        code = code << 6 | (next & 0x3f);
    }
    // Rejects overlong forms: C0 AF decodes to 0x2F, which needs one byte and not two. Surrogates,
    // noncharacters and values from 0x110000 up are refused as well.
    const std::size_t shortest = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (shortest != length || code >= 0x110000 || (code & 0xfffff800) == 0xd800 ||
        (code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe)
        return 0;
    return length;
}

// udev's rule for characters in names: letters, digits, "#+-.:=@_", "\x" escapes and valid UTF-8
// stay; everything else becomes '_'.
std::string charactersReplaced(std::string text) {
    constexpr std::string_view allowed = "#+-.:=@_";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // isalnum depends on the locale, so the second test keeps this to ASCII.
        if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
            ++i;
        } else if (allowed.find(c) != std::string_view::npos) {
            ++i;
        } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'x') {
            // Skips just the backslash and the "x"; the digits after them pass as ordinary
            // characters.
            i += 2;
        } else if (const std::size_t length = utf8SequenceLength(text, i); length > 1) {
            i += length;
        } else {
            // Replaces one byte at a time, so an invalid sequence of three bytes becomes three '_'
            // and the length never changes.
            text[i++] = '_';
        }
    }
    return text;
}

// A vendor or product string as udev puts it into names: the hardware's own, else its hex id.
std::string usbNamePart(const std::string& own, const std::string& id) {
    constexpr std::size_t most = 63;  // udev reads these into 64-byte fields
    // White space has to go first: "A  B" becomes "A_B", whereas replacing characters first would
    // give "A__B".
    return charactersReplaced(whitespaceReplaced(own.empty() ? id : own, most));
}

std::string firstOf(std::initializer_list<std::string> candidates) {
    for (const auto& candidate : candidates) {
        if (auto text = trimmed(candidate); !text.empty()) return text;
    }
    return {};
}

}  // namespace

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return validUtf8(text.substr(first, last - first + 1));
}

std::string busPath(const std::vector<SysfsAncestor>& ancestors) {
    std::string path;
    // Ancestors come nearest first but the path starts at the root, so each part goes in front.
    auto prepend = [&path](const std::string& part) { path = path.empty() ? part : part + "-" + path; };
    // Past the topmost of a run of devices of one subsystem (a USB hub chain, PCI bridges).
    auto topOf = [&ancestors](std::size_t at, std::string_view subsystem) {
        while (at + 1 < ancestors.size() && ancestors[at + 1].subsystem == subsystem) ++at;
        return at;
    };
    // Only parents that name themselves predictably make a path; a USB port alone does not.
    bool rooted = false;
    // For "1-2:1.0", "1-2" and "usb1" on usb, then "0000:00:14.0" on pci, the first gives
    // "usb-0:2:1.0", topOf passes over the other two, and the result is
    // "pci-0000:00:14.0-usb-0:2:1.0". The bus number before the dash is dropped, because it can
    // change between boots.
    for (std::size_t at = 0; at < ancestors.size(); ++at) {
        const SysfsAncestor& device = ancestors[at];
        if (device.subsystem == "usb") {
            if (device.devtype != "usb_interface" && device.devtype != "usb_device") continue;
            const auto dash = device.sysname.find('-');
            // A root hub such as "usb1" has no port part to use.
            if (dash == std::string::npos) continue;
            prepend("usb-0:" + device.sysname.substr(dash + 1));
            // Moves to the last device of the run; the loop's own increment then steps beyond it.
            at = topOf(at, "usb");
        } else if (device.subsystem == "pci" || device.subsystem == "platform" || device.subsystem == "acpi" ||
                   device.subsystem == "xen") {
            prepend(device.subsystem + "-" + device.sysname);
            at = topOf(at, device.subsystem);
            rooted = true;
        } else if (device.subsystem == "virtio") {
            // Adds no part of its own; the device beneath it on pci or another bus names the
            // place.
            at = topOf(at, "virtio");
        }
    }
    return rooted ? path : std::string{};
}

std::string usbSerialName(const UdevDevice& device) {
    bool interface = false, usbDevice = false;
    for (const SysfsAncestor& ancestor : device.ancestors) {
        if (ancestor.subsystem != "usb") continue;
        // The list is nearest first, so a usb_device counts only once an interface has been seen
        // below it.
        interface = interface || ancestor.devtype == "usb_interface";
        usbDevice = usbDevice || (interface && ancestor.devtype == "usb_device");
    }
    if (!usbDevice || device.usbSerial.empty()) return {};
    // Serial numbers with control characters, non-ASCII or commas are not serial numbers to udev.
    for (const char c : device.usbSerial) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7f || c == ',') return {};
    }
    const std::string serial = charactersReplaced(whitespaceReplaced(device.usbSerial, 511));
    if (serial.empty()) return {};
    // Maker "Maker", product "Cam 2" and serial "A1" give "Maker_Cam_2_A1".
    std::string name = usbNamePart(device.usbManufacturer, device.usbVendorId) + "_" +
                       usbNamePart(device.usbProduct, device.usbProductId) + "_" + serial;
    if (name.size() > 255) name.resize(255);  // udev's field for it
    return name;
}

std::string deviceId(const UdevDevice& device) {
    // One camera may have several nodes that share serial and path; the index tells them apart,
    // and a missing one counts as 0.
    const std::string suffix = "-video-index" + (device.index.empty() ? std::string("0") : device.index);
    // The order matters for stability: a serial name follows the camera to another port, while a
    // bus path stays with the port. Changing the order or a format changes the ids of known
    // cameras.
    if (const std::string serial = usbSerialName(device); !serial.empty()) return validUtf8("usb-" + serial + suffix);
    if (const std::string path = busPath(device.ancestors); !path.empty()) return validUtf8(path + suffix);
    // No suffix here, since the kernel path already ends in the node's own name.
    if (!device.devpath.empty()) return validUtf8(device.devpath);
    return validUtf8(device.sysname.empty() ? std::string("video") : device.sysname);
}

std::string deviceName(std::string_view card, const UdevDevice& device) {
    std::string name = firstOf({std::string(card), device.property("ID_V4L_PRODUCT"), device.sysname});
    return name.empty() ? "Video device" : name;
}

std::string deviceModel(const UdevDevice& device, std::string_view driver) {
    // Database names come first, then the decoded hardware strings, then the strings from sysfs;
    // the plain property is last because udev has already replaced characters in it.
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
    // The ids are used only as a pair. "Maker", "Cam", "abcd" and "1234" give "Maker Cam
    // (abcd:1234)"; without names the model is "abcd:1234".
    if (!vendorId.empty() && !productId.empty()) {
        const std::string ids = vendorId + ":" + productId;
        model = model.empty() ? ids : model + " (" + ids + ")";
    }
    // The driver's name serves only when neither names nor a pair of ids were found.
    if (model.empty()) model = trimmed(driver);
    return model.empty() ? "V4L2 device" : model;
}

}  // namespace pavisto::platform
