// A doubly linked list of element pointers walked with cursors. The list owns
// its links, never its elements: nothing here deletes or copies an element.
// No lock: the object that holds a list guards it.
//
// A cursor is a link pointer of the caller's (or the list's own, get_cur()).
// A walk starts with a null cursor and ends when next() returns null. Every
// operation that takes a cursor has a form without one that uses get_cur().
#ifndef COMMON_UI_LIST_H
#define COMMON_UI_LIST_H

template <class T>
struct UiLink {
  UiLink* next;
  UiLink* previous;
  T* element;
};

template <class T>
class UiList {
 public:
  UiList() {}
  UiList(const UiList&) = delete;
  UiList& operator=(const UiList&) = delete;

  // The list's own cursor, as a reference that the operations can move.
  virtual UiLink<T>*& get_cur() { return cursor_; }

  // Frees the links; the elements stay the caller's.
  virtual ~UiList() { destroy(); }

  int count() const { return count_; }

  // Moves `cursor` to the following link (to the head when it is null) and
  // returns that link's element. At the tail, and on an empty list, returns
  // null and leaves the cursor where it is.
  T* next(UiLink<T>*& cursor) {
    if (cursor == tail_) return nullptr;
    cursor = cursor ? cursor->next : head_;
    return cursor->element;
  }
  T* next() { return next(get_cur()); }

  // Appends `element` and puts `cursor` on its link.
  void insert_last(T* element, UiLink<T>*& cursor) {
    UiLink<T>* link = new UiLink<T>{nullptr, tail_, element};
    if (tail_) {
      tail_->next = link;
    } else {
      head_ = link;
    }
    tail_ = link;
    cursor = link;
    count_++;
  }
  void insert_last(T* element) { insert_last(element, get_cur()); }

  // Puts `element` in front and `cursor` on its link.
  void insert_first(T* element, UiLink<T>*& cursor) {
    UiLink<T>* link = new UiLink<T>{head_, nullptr, element};
    if (head_) {
      head_->previous = link;
    } else {
      tail_ = link;
    }
    head_ = link;
    cursor = link;
    count_++;
  }
  void insert_first(T* element) { insert_first(element, get_cur()); }

  // Moves every link of `other`, in order, to the end of this list; `other`
  // is left empty with a null cursor. This list's cursor does not move.
  void insert_last(UiList& other) {
    if (&other == this || other.head_ == nullptr) return;
    if (tail_) {
      tail_->next = other.head_;
      other.head_->previous = tail_;
    } else {
      head_ = other.head_;
    }
    tail_ = other.tail_;
    count_ += other.count_;
    other.head_ = other.tail_ = nullptr;
    other.count_ = 0;
    other.get_cur() = nullptr;
  }

  // Unlinks the head (tail) and returns its element; null on an empty list.
  // Cursors are not moved, except that the list's own cursor becomes null
  // when it stood on the removed link. A caller's cursor on that link is
  // left dangling: the caller must not use it again.
  T* delete_first() {
    UiLink<T>* gone = head_;
    if (gone == nullptr) return nullptr;
    head_ = gone->next;
    if (head_) {
      head_->previous = nullptr;
    } else {
      tail_ = nullptr;
    }
    return release(gone);
  }
  T* delete_last() {
    UiLink<T>* gone = tail_;
    if (gone == nullptr) return nullptr;
    tail_ = gone->previous;
    if (tail_) {
      tail_->next = nullptr;
    } else {
      head_ = nullptr;
    }
    return release(gone);
  }

  // Removes the link AT `cursor` and steps the cursor back, so that next()
  // continues with the element that followed the removed one: removing the
  // head leaves a null cursor, removing the tail leaves it on the new tail.
  // A null cursor does nothing. The element is neither returned nor deleted.
  // REQUIRES: `cursor` is null or on a link of this list.
  void delete_next(UiLink<T>*& cursor) {
    UiLink<T>* at = cursor;
    if (at == nullptr) return;
    if (at == head_) {
      delete_first();
      cursor = nullptr;
    } else if (at == tail_) {
      delete_last();
      cursor = tail_;
    } else {
      at->previous->next = at->next;
      at->next->previous = at->previous;
      cursor = at->previous;
      delete at;
      count_--;
    }
  }
  void delete_next() { delete_next(get_cur()); }

  // Removes the first link that holds `element` (the same pointer) as
  // delete_next does, leaving `cursor` where delete_next leaves it, and
  // returns the element. Null, with nothing changed, when it is not listed.
  T* delete_elem(T* element, UiLink<T>*& cursor) {
    for (UiLink<T>* link = head_; link; link = link->next) {
      if (link->element == element) {
        cursor = link;
        delete_next(cursor);
        return element;
      }
    }
    return nullptr;
  }
  T* delete_elem(T* element) { return delete_elem(element, get_cur()); }

  // Frees every link; the list is empty and `cursor` null afterwards.
  void destroy(UiLink<T>*& cursor) {
    while (count_ > 0) delete_first();
    head_ = tail_ = nullptr;
    cursor = nullptr;
  }
  void destroy() { destroy(get_cur()); }

 private:
  T* release(UiLink<T>* gone) {
    UiLink<T>*& own = get_cur();
    if (own == gone) own = nullptr;
    T* element = gone->element;
    delete gone;
    count_--;
    return element;
  }

  UiLink<T>* head_ = nullptr;
  UiLink<T>* tail_ = nullptr;
  int count_ = 0;
  UiLink<T>* cursor_ = nullptr;
};

#endif
