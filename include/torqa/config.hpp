// Import/export of torqa's interface: the library is built with TORQA_BUILDING
// defined and exports what carries TORQA_API; applications import it.
#ifndef TORQA_CONFIG_HPP
#define TORQA_CONFIG_HPP

#if defined(TORQA_BUILDING)
#define TORQA_API __declspec(dllexport)
#else
#define TORQA_API __declspec(dllimport)
#endif

#endif
