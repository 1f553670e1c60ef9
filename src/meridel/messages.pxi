# Every text that the binding itself reports (module-level C variables, so
# they are not module attributes). The engine's own messages pass
# through unchanged and live with the engine. The two texts raised by the
# C++ glue before or outside the module's code (an unknown C++ exception,
# a second interpreter) live in exceptions.hpp and module_init.hpp.

# A wrapper of an abstract type, or one whose constructor failed, owns no engine object.
cdef str MSG_NO_ENGINE_OBJECT = "{0} holds no engine object"
# None given where the engine would read values or an object.
cdef str MSG_NONE_ARGUMENT = "Argument '{0}' must not be None"
# An array shorter than the number of entries that the engine reads.
cdef str MSG_SHORT_ARRAY = "Argument '{0}' has {1} entries, {2} needed"
# A port index outside the element's ports or side.
cdef str MSG_PORT_INDEX = "Port index {0} out of range for {1} ports"
# A count of results larger than the element provides.
cdef str MSG_TOO_MANY = "Argument '{0}' asks for {1} values, the element has {2}"
# A count of results smaller than the engine writes.
cdef str MSG_TOO_FEW = "Argument '{0}' asks for {1} values, the element writes {2}"
# An item of an array of wrappers that is not of the required kind.
cdef str MSG_BAD_ITEM = "Item {0} of '{1}' must be a {2} holding an engine object, not {3}"
# More items asked for than the array holds.
cdef str MSG_COUNT_BEYOND_ARRAY = "Argument '{0}' is {1}, but '{2}' holds {3} items"
# A port count beyond what the engine can count.
cdef str MSG_PORT_TOTAL = "{0} ports do not fit a C int"
# `np.zeros` gave something the engine cannot write into.
cdef str MSG_BAD_RESULT_ARRAY = "np.zeros did not return a one-dimensional, contiguous array of the requested type"
# A method reached through its type with a first argument of another type.
cdef str MSG_BAD_SELF = "a method of {0} called on a {1} object"
# A negative count of ports where the engine would index before refusing it.
cdef str MSG_NEGATIVE_COUNT = "Argument '{0}' is {1}: a count of ports cannot be negative"
# A negative count of ports or parameters: the text with which the engine
# refuses such a size when it reserves its lists.
cdef str MSG_NEGATIVE_SIZE = "vector::reserve"
