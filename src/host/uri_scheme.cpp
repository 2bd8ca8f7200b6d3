/*
 * Serves one request of the page's scheme: checks the host, looks the path up among the assets and
 * returns the bytes as a stream. An address that does not parse or names another host ends in a
 * not-found error.
 */
#include <webkit2/webkit2.h>

#include "host/asset_lookup.hpp"
#include "host/page_origin.hpp"
#include "host/uri_scheme.hpp"

namespace murvek::host {

void serve_page_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // Percent-escapes in the path stay undecoded, so "/a%20b" reaches lookup_asset in that form.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr);
  if (!parsed || g_strcmp0(g_uri_get_host(parsed), kPageHost) != 0) {
    if (parsed) g_uri_unref(parsed);
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  Asset asset = lookup_asset(g_uri_get_path(parsed));
  // The path string belongs to the parsed address, so this release has to follow the lookup.
  g_uri_unref(parsed);
  gsize size = asset.bytes.size();
  // g_bytes_new copies the data, so the stream can outlive the local asset.
  GBytes* bytes = g_bytes_new(asset.bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace murvek::host
