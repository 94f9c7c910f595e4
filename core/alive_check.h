// "Did my object survive this call-out?" (internal).
//
// An object whose sinks may delete it holds a CAliveFlag member. Before a
// call-out, a method puts a CAliveCheck on its stack; after the call-out it
// asks Alive() and, on false, returns without touching a member:
//
//   void CSocket::Deliver() {
//     CAliveCheck check(m_alive);
//     m_pSink->OnRecv(this);        // may delete this
//     if (!check.Alive()) return;
//     ...
//   }
//
// The checks of one flag form a list through the stack frames that hold
// them; the flag's destructor marks each of them dead. Nothing is allocated
// and checks nest (a call-out that calls back into the object and makes a
// check of its own). Kill() marks the current checks dead without deleting
// the object, for a method that has handed the object over (detached it,
// started it anew) and wants the callers up the stack to stop.
//
// Threads: a flag and its checks belong to the object's own thread; the
// object is deleted on that thread, as every sink that may delete it runs
// there.
#ifndef QUENDAL_CORE_ALIVE_CHECK_H
#define QUENDAL_CORE_ALIVE_CHECK_H

namespace halvik {
namespace av {

class CAliveCheck;

// The member: marks every check of its owner dead when it goes.
class CAliveFlag {
 public:
  CAliveFlag() = default;
  CAliveFlag(const CAliveFlag&) = delete;
  CAliveFlag& operator=(const CAliveFlag&) = delete;
  ~CAliveFlag() { Kill(); }

  // Marks every check made so far dead and forgets them.
  inline void Kill();

 private:
  friend class CAliveCheck;
  CAliveCheck* m_pChecks = nullptr;  // the innermost check; each links to the next out
};

// The stack side: made before a call-out, asked after it.
class CAliveCheck {
 public:
  // The flag keeps this check's address only while the check lives: the
  // destructor takes it back (which g++ cannot see from here).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
  explicit CAliveCheck(CAliveFlag& flag) : m_pFlag(&flag), m_pNext(flag.m_pChecks) {
    flag.m_pChecks = this;
  }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif
  CAliveCheck(const CAliveCheck&) = delete;
  CAliveCheck& operator=(const CAliveCheck&) = delete;
  ~CAliveCheck() {
    // Checks end in the reverse order of their making, so a live check is
    // the innermost one of its flag.
    if (m_pFlag) m_pFlag->m_pChecks = m_pNext;
  }

  // False once the flag's owner was deleted (or killed the flag) after this
  // check was made.
  bool Alive() const {
    return m_pFlag != nullptr;
  }

 private:
  friend class CAliveFlag;
  CAliveFlag* m_pFlag;  // null once dead
  CAliveCheck* m_pNext;
};

inline void CAliveFlag::Kill() {
  for (CAliveCheck* c = m_pChecks; c; c = c->m_pNext) c->m_pFlag = nullptr;
  m_pChecks = nullptr;
}

}  // namespace av
}  // namespace halvik

#endif  // QUENDAL_CORE_ALIVE_CHECK_H
