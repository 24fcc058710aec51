/*
 * Folds the service's own error and the transport error into one verdict and one line of text.
 */
#include "core/services/p2sp_result.h"

#include "core/common/string_utils.h"

namespace Core_P2SPClient {

bool p2sp_result_t::failed() const { return error.code != Core_Common::SERVICE_OK || transport; }

std::wstring p2sp_result_t::error_text() const {
    std::wstring text = error.message;
    // Code 0 with no message also takes this path, so a successful result reads as that code's
    // name.
    if (text.empty())
        text = Core_Common::multibyte_to_wide(Core_Common::service_result_name(error.code),
                                              Core_Common::code_page_ansi);
    if (transport)
        text += L"[" + Core_Common::multibyte_to_wide(transport.message(), Core_Common::code_page_ansi) + L"]";
    return text;
}

}  // namespace Core_P2SPClient
