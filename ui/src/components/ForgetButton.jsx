// SPDX-License-Identifier: MIT

// The ✕ beside a saved account, on the roster and in the account menu alike. Only the first click of a double
// click forgets: once its row has gone, the next row's ✕ moves up under the pointer and takes the second one. The
// browser counts the clicks of a double click in `detail`; a single click (1) and a key press (0) always forget,
// however soon after another.
export function ForgetButton({ email, onForget }) {
  return (
    <button
      type="button"
      className="roster-x"
      title="Forget this account"
      aria-label={`Forget ${email}`}
      onClick={(event) => {
        if (event.detail <= 1) onForget(email);
      }}
    >
      ✕
    </button>
  );
}
