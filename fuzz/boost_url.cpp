// Boost.URL compiled into the fuzz target itself, so that its parser also gives coverage feedback.
#include <boost/url/src.hpp>
