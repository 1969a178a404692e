// Boost.JSON and Boost.URL compiled into the Windows build from their
// headers: there are no MinGW builds of the two libraries to link.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
