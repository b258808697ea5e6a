// Single-thread shared cells that track their borrows, so that a re-entrant use (a listener
// reaching the tree while the binding still holds it) fails cleanly instead of corrupting state.
#pragma once

#include <memory>
#include <utility>

#include "engine-py/src/error.h"

namespace engine_py {

template <typename T>
class Cell {
 public:
  template <typename... A>
  explicit Cell(A&&... args) : value_(std::forward<A>(args)...) {}
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  class Ref {
   public:
    explicit Ref(const Cell& c) : cell_(&c) { ++cell_->borrows_; }
    Ref(const Ref&) = delete;
    ~Ref() { --cell_->borrows_; }
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

   private:
    const Cell* cell_;
  };

  class RefMut {
   public:
    explicit RefMut(Cell& c) : cell_(&c) { cell_->borrows_ = -1; }
    RefMut(const RefMut&) = delete;
    ~RefMut() { cell_->borrows_ = 0; }
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    Cell* cell_;
  };

  Ref borrow() const {
    if (borrows_ < 0) throw BorrowError{"Already mutably borrowed"};
    return Ref(*this);
  }
  RefMut borrow_mut() {
    if (borrows_ != 0) throw BorrowError{"Already borrowed"};
    return RefMut(*this);
  }
  bool is_borrowed() const { return borrows_ != 0; }

 private:
  T value_;
  mutable int borrows_ = 0;  // > 0 readers, -1 one writer
};

template <typename T>
using Shared = std::shared_ptr<Cell<T>>;

template <typename T, typename... A>
Shared<T> make_shared_cell(A&&... args) {
  return std::make_shared<Cell<T>>(std::forward<A>(args)...);
}

}  // namespace engine_py
