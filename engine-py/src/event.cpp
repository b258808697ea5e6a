// The Event class: 35 read-only attributes (None when unset), stop() and cancel().
#include "engine-py/src/event.h"

#include <new>
#include <variant>

#include "engine-py/src/node.h"

namespace engine_py {

namespace {

// Implements the Python event object: attribute reads, the two listener methods, garbage
// collection and construction from C++. event_blank allocates the object and builds its EventData
// in place, native code fills the rest through event_data, and Python reads it through one getter
// shared by all attributes. The getter's closure points at a kFields entry, and field_value turns
// that member into a Python object. The `ready` flag says whether EventData exists, and the
// collector hooks and the deallocator test it before touching the data.
PyEvent* as_event(PyObject* self) {
  return reinterpret_cast<PyEvent*>(self);
}

using Field = std::variant<std::optional<double> EventData::*,
                           std::optional<std::pair<double, double>> EventData::*,
                           std::string EventData::*, std::optional<std::string> EventData::*,
                           PyRef EventData::*, std::optional<bool> EventData::*>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

PyRef field_value(const EventData& d, const Field& field) {
  // The member pointer's type alone picks the conversion. An unset optional or null reference
  // reads as None, while a plain std::string such as `type` reads as text even when empty.
  return std::visit(Overloaded{[&](std::optional<double> EventData::*m) {
                                 return d.*m ? check(PyFloat_FromDouble(*(d.*m))) : none();
                               },
                               [&](std::optional<std::pair<double, double>> EventData::*m) {
                                 if (!(d.*m)) return none();
                                 return check(Py_BuildValue("(dd)", (d.*m)->first, (d.*m)->second));
                               },
                               [&](std::string EventData::*m) { return from_string(d.*m); },
                               [&](std::optional<std::string> EventData::*m) {
                                 return d.*m ? from_string(*(d.*m)) : none();
                               },
                               [&](PyRef EventData::*m) { return d.*m ? d.*m : none(); },
                               [&](std::optional<bool> EventData::*m) {
                                 // Tests the optional first and its value second, so an unset flag
                                 // reads None and a flag set to false reads False.
                                 return d.*m ? PyRef::borrow(*(d.*m) ? Py_True : Py_False) : none();
                               }},
                    field);
}

// In the order the class defines its attributes.
const Field kFields[] = {
    &EventData::button,
    &EventData::old_value,
    &EventData::new_value,
    &EventData::type,
    &EventData::target,
    &EventData::current,
    &EventData::x,
    &EventData::y,
    &EventData::window_x,
    &EventData::window_y,
    &EventData::delta_x,
    &EventData::delta_y,
    &EventData::key,
    &EventData::repeat,
    &EventData::shift,
    &EventData::ctrl,
    &EventData::alt,
    &EventData::meta,
    &EventData::text,
    &EventData::action,
    &EventData::value,
    &EventData::width,
    &EventData::height,
    &EventData::dark,
    &EventData::maximized,
    &EventData::active,
    &EventData::titlebar_inset,
    &EventData::reason,
    &EventData::message,
    &EventData::seconds,
    &EventData::scale_factor,
    &EventData::related_target,
    &EventData::focus_visible,
    &EventData::side,
    &EventData::panel,
};

// Matched to kFields by index: the name at position i labels the member at position i. Insert or
// move entries in both arrays together.
const char* const kFieldNames[] = {
    "button",
    "old_value",
    "new_value",
    "type",
    "target",
    "current",
    "x",
    "y",
    "window_x",
    "window_y",
    "delta_x",
    "delta_y",
    "key",
    "repeat",
    "shift",
    "ctrl",
    "alt",
    "meta",
    "text",
    "action",
    "value",
    "width",
    "height",
    "dark",
    "maximized",
    "active",
    "titlebar_inset",
    "reason",
    "message",
    "seconds",
    "scale_factor",
    "related_target",
    "focus_visible",
    "side",
    "panel",
};
// Checks the two lengths only; two names swapped within the array would still compile.
static_assert(std::size(kFields) == 35 && std::size(kFieldNames) == 35);

PyObject* get_field(PyObject* self, void* closure) noexcept {
  return guarded(
      [&] {
        // The closure is the address of this attribute's kFields entry, as stored by event_getset.
        const Field& field = *static_cast<const Field*>(closure);
        return field_value(as_event(self)->data, field).release();
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* event_stop(PyObject* self) {
  // Only records the request; whoever delivers the event has to read the flag after the listener
  // returns.
  as_event(self)->data.stopped = true;
  return none().release();
}

PyObject* event_cancel(PyObject* self) {
  EventData& d = as_event(self)->data;
  // `cancellable` starts out false, so the code that creates a cancellable event must set it
  // before a listener runs.
  if (!d.cancellable) {
    raise(PyExc_ValueError, "`" + d.type + "` can't be cancelled -- only `close_requested` can");
  }
  d.cancelled = true;
  return none().release();
}

void event_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so that a collection set off by the destructor below can't traverse a
  // half-destroyed event.
  PyObject_GC_UnTrack(self);
  PyEvent* e = as_event(self);
  if (e->ready) {
    // Cleared before the destructor, because dropping the references can run arbitrary Python
    // code.
    e->ready = false;
    e->data.~EventData();
  }
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type. It is dropped last, since tp_free is
  // reached through the type.
  Py_DECREF(type);
}

// Has to list every PyRef member of EventData: a reference left out is invisible to the collector,
// and a cycle through it would leak.
PyRef EventData::*const kObjectFields[] = {
    &EventData::old_value, &EventData::new_value,      &EventData::target, &EventData::current,
    &EventData::value,     &EventData::related_target, &EventData::panel};

int event_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  Py_VISIT(Py_TYPE(self));
  PyEvent* e = as_event(self);
  // The allocator may already have tracked the object before event_blank builds the data, so a
  // collection can arrive here early.
  if (!e->ready) return 0;
  for (auto m : kObjectFields) Py_VISIT((e->data.*m).get());
  return 0;
}

int event_clear(PyObject* self) noexcept {
  PyEvent* e = as_event(self);
  if (!e->ready) return 0;
  for (auto m : kObjectFields) {
    // Moves the reference out before dropping it, so Python code run by the drop doesn't meet it
    // in the field. EventData itself stays alive until event_dealloc.
    PyRef doomed = std::move(e->data.*m);
  }
  return 0;
}

std::vector<PyGetSetDef> event_getset() {
  std::vector<PyGetSetDef> out;
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    // The null setter makes the attribute read-only. The closure may point into kFields because
    // that array has static storage.
    out.push_back({kFieldNames[i], get_field, nullptr, nullptr,
                   const_cast<void*>(static_cast<const void*>(&kFields[i]))});
  }
  return out;
}

const RegisterMethods kEventTable(
    ClassId::Event,
    MethodTable{
        .methods = {method_noargs("stop", noargs<event_stop>,
                                  "stop($self)\n--\n\nEnds bubbling after the current listener."),
                    method_noargs("cancel", noargs<event_cancel>,
                                  "cancel($self)\n--\n\nCancels a cancellable event "
                                  "(close_requested).")},
        .getset = event_getset(),
        .slots = {{Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
                  {Py_tp_traverse, reinterpret_cast<void*>(event_traverse)},
                  {Py_tp_clear, reinterpret_cast<void*>(event_clear)}},
        .name = "vyr._core.Event",
        .doc = "An event delivered to a listener. Attributes the event does not fill read None.",
        .basicsize = sizeof(PyEvent),
        .flags = Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    });

}  // namespace

PyRef event_blank(std::string type, PyRef target) {
  PyTypeObject* t = type_object(ClassId::Event);
  // tp_alloc returns zeroed memory, so `ready` is false until the data has been constructed.
  PyRef obj = check(t->tp_alloc(t, 0));
  PyEvent* e = as_event(obj.get());
  // The union keeps EventData from being built or destroyed automatically, which pairs this
  // placement new with the explicit destructor call in event_dealloc.
  new (&e->data) EventData();
  e->ready = true;
  e->data.type = std::move(type);
  e->data.target = target ? std::move(target) : PyRef();
  return obj;
}

PyRef event_for_node(std::string type, engine_core::NodeId id, const NodeHandles& handles) {
  return event_blank(std::move(type), node_from(id, handles));
}

EventData& event_data(PyObject* event) {
  // The reference points into the Python object, so the caller must keep the event alive while
  // using it; the object's type isn't checked.
  return as_event(event)->data;
}

}  // namespace engine_py
