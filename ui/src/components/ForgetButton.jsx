// SPDX-License-Identifier: MIT

// The ✕ beside a saved account, on the roster and in the account menu alike.
export function ForgetButton({ email, onForget }) {
  return (
    <button
      type="button"
      className="roster-x"
      title="Forget this account"
      aria-label={`Forget ${email}`}
      onClick={() => onForget(email)}
    >
      ✕
    </button>
  );
}
