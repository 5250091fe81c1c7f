// The compiled parts of Boost.JSON and Boost.URL for the Windows build, which uses Debian's Boost
// headers only: Debian ships these two libraries built for Linux alone.

#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
