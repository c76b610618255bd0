/// @file
/// Import and export of torqa's interface, included by every public header.
#ifndef TORQA_CONFIG_HPP
#define TORQA_CONFIG_HPP

/// @def TORQA_API
/// Marks the classes and functions that torqa.dll exports. The library is
/// built with TORQA_BUILDING defined and exports them; applications leave it
/// undefined and import them.

#if defined(TORQA_BUILDING)
#define TORQA_API __declspec(dllexport)
#else
#define TORQA_API __declspec(dllimport)
#endif

#endif
