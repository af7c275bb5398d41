// SPDX-License-Identifier: MIT
// The way out beside the error line: a sentence a player understands, and "Try again" for the action whose
// failure the line shows. An offer ({text, kind}) records that the error text `text` came from the action
// `kind`; once the error line shows another text the offer lapses.
import { plainFailure } from './logic.js';

// The kind of action the error line's text came from, or null.
export function offeredKind(offer, error) {
  return offer && error && offer.text === error ? offer.kind : null;
}

// What to draw beside the error line ({sentence, retry, busy}), or null for nothing. `retryOf(kind)` gives the
// function that runs that action again, or null.
export function wayOutFor(error, offer, retryOf, busy) {
  if (!error) return null;
  const kind = offeredKind(offer, error);
  const retry = kind ? retryOf(kind) : null;
  const sentence = plainFailure(error);
  if (!sentence && !retry) return null;
  return { sentence, retry, busy };
}
