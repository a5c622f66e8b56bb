/*
 * Builds a coord from a braced list, rejecting other lengths than two.
 */
#include "term_types.h"

namespace Term {

coord::coord(std::initializer_list<int32_t> values)
{
    if (values.size() != 2)
        throw Error("coord");
    row = *values.begin();
    col = *(values.begin() + 1);
}

}  // namespace Term
