// The host's addon interface as this module sees it: opaque handles, callback shapes and the
// table of 97 host operations (`addon_apis`) that the host hands over at initialisation.
// Every operation takes the environment first, returns a status (0 on success) and hands its
// results back through out-parameters, which come last. Slots the module never calls stay
// reserved pointers so that the table keeps the host's layout.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opaque handles are declared but never defined, so the module only passes along pointers the host
// gave it.
typedef struct addon_env__ addon_env__;
typedef struct addon_value__ addon_value__;
typedef struct addon_callback_info__ addon_callback_info__;
typedef struct addon_deferred__ addon_deferred__;
typedef struct addon_handle_scope__ addon_handle_scope__;

// The status is a plain int and only 0 is named; callers compare against addon_ok.
typedef int addon_status;
enum { addon_ok = 0 };

// What type-of reports. Arrays report addon_type_object, as script engines do.
enum addon_type {
  // The values are numbered explicitly because type_of reports them through an int out-parameter.
  addon_type_undefined = 0,
  addon_type_null = 1,
  addon_type_boolean = 2,
  addon_type_number = 3,
  addon_type_string = 4,
  addon_type_symbol = 5,
  addon_type_object = 6,
  addon_type_function = 7,
  addon_type_external = 8,
};

// The shape of every exported function: the host passes the environment and a call-info handle,
// which get_arguments unpacks.
typedef addon_value__* (*addon_function_callback)(addon_env__* env, addon_callback_info__* info);
typedef void (*addon_run_callback)(void* data);
typedef void (*addon_finalizer)(void* data);

// Each member fills exactly one pointer-sized slot, or several for a reserved array. The trailing
// number is the slot index, and the static_asserts below check the layout.
typedef struct addon_apis {
  // Slot 0 is a reserved pointer.
  void* reserved_0;
  addon_status (*get_arguments)(addon_env__* env, addon_callback_info__* info, size_t* count,
                                addon_value__** args, addon_value__** this_arg, void** data);  // 1
  addon_status (*throw_error)(addon_env__* env, const char* code, const char* message);        // 2
  addon_status (*read_int32)(addon_env__* env, addon_value__* value, int32_t* out);            // 3
  addon_status (*create_function)(addon_env__* env, const char* name, size_t name_length,
                                  addon_function_callback callback, void* data,
                                  addon_value__** out);  // 4
  addon_status (*set_named_property)(addon_env__* env, addon_value__* object, const char* name,
                                     addon_value__* value);  // 5
  void* reserved_6;
  addon_status (*get_undefined)(addon_env__* env, addon_value__** out);  // 7
  // This array covers slots 8 and 9, which puts create_boolean at slot 10. Each reserved array's
  // length has to equal the number of slots it skips.
  void* reserved_8_9[2];
  addon_status (*create_boolean)(addon_env__* env, bool value, addon_value__** out);  // 10
  addon_status (*create_object)(addon_env__* env, addon_value__** out);               // 11
  addon_status (*create_array)(addon_env__* env, addon_value__** out);                // 12
  addon_status (*create_array_with_length)(addon_env__* env, size_t length,
                                           addon_value__** out);                       // 13
  addon_status (*create_number)(addon_env__* env, double value, addon_value__** out);  // 14
  void* reserved_15_17[3];
  // The string comes as a pointer plus a byte length, so it needs no terminating NUL.
  addon_status (*create_string)(addon_env__* env, const char* bytes, size_t byte_length,
                                addon_value__** out);  // 18
  void* reserved_19_20[2];
  addon_status (*create_error)(addon_env__* env, addon_value__* code, addon_value__* message,
                               addon_value__** out);  // 21
  void* reserved_22_23[2];
  addon_status (*type_of)(addon_env__* env, addon_value__* value, int* out);         // 24
  addon_status (*read_double)(addon_env__* env, addon_value__* value, double* out);  // 25
  void* reserved_26_27[2];
  addon_status (*read_boolean)(addon_env__* env, addon_value__* value, bool* out);  // 28
  void* reserved_29;
  // The caller supplies the buffer and its size, and a length comes back through out.
  addon_status (*read_string)(addon_env__* env, addon_value__* value, char* buffer,
                              size_t buffer_size, size_t* out);  // 30
  void* reserved_31_36[6];
  addon_status (*get_property_names)(addon_env__* env, addon_value__* object,
                                     addon_value__** out);  // 37
  addon_status (*set_property)(addon_env__* env, addon_value__* object, addon_value__* key,
                               addon_value__* value);  // 38
  void* reserved_39;
  addon_status (*get_property)(addon_env__* env, addon_value__* object, addon_value__* key,
                               addon_value__** out);  // 40
  void* reserved_41_44[4];
  addon_status (*set_element)(addon_env__* env, addon_value__* array, uint32_t index,
                              addon_value__* value);  // 45
  void* reserved_46;
  addon_status (*get_element)(addon_env__* env, addon_value__* array, uint32_t index,
                              addon_value__** out);  // 47
  void* reserved_48_49[2];
  addon_status (*is_array)(addon_env__* env, addon_value__* value, bool* out);              // 50
  addon_status (*get_array_length)(addon_env__* env, addon_value__* value, uint32_t* out);  // 51
  // Fifteen slots, 52 through 66, put open_handle_scope at 67.
  void* reserved_52_66[15];
  addon_status (*open_handle_scope)(addon_env__* env, addon_handle_scope__** out);    // 67
  addon_status (*close_handle_scope)(addon_env__* env, addon_handle_scope__* scope);  // 68
  void* reserved_69_78[10];
  // This hands back both the buffer value and, through data, a pointer to its bytes.
  addon_status (*create_arraybuffer)(addon_env__* env, size_t byte_length, void** data,
                                     addon_value__** out);  // 79
  void* reserved_80_86[7];
  // This yields a deferred and a promise; that deferred is later given to resolve_deferred or
  // reject_deferred.
  addon_status (*create_promise)(addon_env__* env, addon_deferred__** deferred,
                                 addon_value__** promise);  // 87
  addon_status (*resolve_deferred)(addon_env__* env, addon_deferred__* deferred,
                                   addon_value__* value);  // 88
  addon_status (*reject_deferred)(addon_env__* env, addon_deferred__* deferred,
                                  addon_value__* value);  // 89
  void* reserved_90;
  // Both may be called from any thread and return at once; the host later runs the callback
  // on the named thread, then the finaliser, once each.
  addon_status (*run_on_scripting_thread)(addon_env__* env, addon_run_callback callback, void* data,
                                          addon_finalizer finalizer);  // 91
  addon_status (*run_on_main_thread)(addon_env__* env, addon_run_callback callback, void* data,
                                     addon_finalizer finalizer);  // 92
  // Slots 93 through 96 finish the table at 97 entries.
  void* reserved_93_96[4];
} addon_apis;

// The module's two exported entry points.
typedef addon_value__* (*uxp_addon_init_fn)(addon_env__* env, addon_value__* exports,
                                            const addon_apis* apis);
// Termination receives only the environment.
typedef void (*uxp_addon_terminate_fn)(addon_env__* env);

#ifdef __cplusplus
}  // extern "C"

#include <cstddef>

// Any miscounted reserved array changes the table's size and fails this check.
static_assert(sizeof(addon_apis) == 97 * sizeof(void*), "the host's table has 97 slots");
// 97 slots × 8 bytes = 776 bytes.
static_assert(sizeof(void*) != 8 || sizeof(addon_apis) == 776, "776 bytes on 64-bit targets");
// Offsets are checked at chosen slots so that a shift before them shows up even if the total size
// still matches. On 64-bit targets slot 92 sits at byte 736.
static_assert(offsetof(addon_apis, run_on_main_thread) == 92 * sizeof(void*), "slot 92");
static_assert(offsetof(addon_apis, open_handle_scope) == 67 * sizeof(void*), "slot 67");
static_assert(offsetof(addon_apis, create_arraybuffer) == 79 * sizeof(void*), "slot 79");
static_assert(offsetof(addon_apis, read_string) == 30 * sizeof(void*), "slot 30");
static_assert(offsetof(addon_apis, get_array_length) == 51 * sizeof(void*), "slot 51");
#endif
