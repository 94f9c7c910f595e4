// The map instances exported by the library.
#include "quendal/map.h"

namespace halvik {
namespace av {
namespace qdstl {

template class map<unsigned long, unsigned int>;
template class map<unsigned int, tagsenddata*>;

}  // namespace qdstl
}  // namespace av
}  // namespace halvik
