// The compiled parts of Boost.Asio (with its SSL layer) and Boost.Beast, once
// for the whole program: every file that includes their headers is built with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (the
// kivo_beast target passes them on) and so leaves these out.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
