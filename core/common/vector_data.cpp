/*
 * Supplies the single zero byte that empty vectors' pointers share.
 */
#include "core/common/vector_data.h"

namespace Core_Common {

char* empty_vector_text() {
    static char empty[1] = {'\0'};
    return empty;
}

}  // namespace Core_Common
