// Keys pressed as a person presses them: held down for a while, not sent as
// one instant down-and-up.

// Holds `key` down until `whileHeld` resolves (what the key does has
// happened), lets go, then lets any effect of the change run before the
// caller looks at the page.
export async function holdKey(page, key, whileHeld) {
  await page.keyboard.down(key);
  await whileHeld();
  await page.keyboard.up(key);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
}

// Waits until the radio button is the chosen one.
export function chosen(radio) {
  return radio.and(radio.page().locator('[aria-checked="true"]')).waitFor();
}
