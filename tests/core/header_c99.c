/* Compiled as strict C99 with -pedantic -Werror: the public header must stay plain C. */
#include "KN_Tool.h"

int kn_header_c99_uses_the_record(const FILES *stream);

int kn_header_c99_uses_the_record(const FILES *stream) {
    return stream->fileCount > 0 && KNFileStreamTell(stream) >= 0;
}
