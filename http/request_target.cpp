#include "http/request_target.h"

#include <algorithm>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace pavisto {

namespace {

// Words are separated by runs of U+0020 only; a tab belongs to its word.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = std::min(line.find(' ', start), line.size());
        pieces.push_back(line.substr(start, end - start));
        at = end;
    }
    return pieces;
}

// Takes as long wherever the first difference lies, so the time of an answer tells a local
// guesser nothing about how much of the token it got right.
bool startsWithSecret(std::string_view text, std::string_view secret) {
    if (text.size() < secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(text[i] ^ secret[i]);
    return difference == 0;
}

RequestTarget refused(Reply reply) {
    RequestTarget target;
    target.refusal = reply;
    return target;
}

}  // namespace

RequestTarget parseRequestLine(std::string_view line, std::string_view token) {
    const auto pieces = words(line);
    if (pieces.size() < 2 || pieces[0] != "GET") return refused(Reply::badRequest);
    const auto uri = boost::urls::parse_uri_reference(pieces[1]);
    if (!uri) return refused(Reply::badRequest);

    const std::string path = uri->path();
    std::string prefix;
    prefix.append("/").append(token).append("/");
    if (!startsWithSecret(path, prefix)) return refused(Reply::forbidden);
    const std::string_view name = std::string_view(path).substr(prefix.size());

    RequestTarget target;
    // Boost.URL 1.81 miscounts the items of an empty query followed by a fragment and reads them
    // from the fragment and beyond the target; an empty query has no "device" item anyway.
    if (uri->has_query() && !uri->encoded_query().empty()) {
        // Form decoding would turn '+' into a space; a device id is taken literally.
        for (const auto& item : uri->params(boost::urls::encoding_opts(false))) {
            if (item.key != "device") continue;
            if (item.has_value) target.device = item.value;
            break;
        }
    }
    if (name == "stream")
        target.resource = Resource::stream;
    else if (name == "snapshot.png")
        target.resource = Resource::snapshot;
    else
        return refused(Reply::notFound);
    return target;
}

}  // namespace pavisto
