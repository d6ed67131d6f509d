/* The archive member of static_link_fixture.c: a conversion through gconv. */
#include <iconv.h>

void fixture_library_call(void) {
    iconv_t converter = iconv_open("UTF-8", "ISO-8859-1");
    if (converter != (iconv_t)-1) iconv_close(converter);
}
