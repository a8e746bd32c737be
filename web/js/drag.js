// Turns pointer drags on a card into swipes. The card follows the pointer; letting go past the
// threshold swipes, anywhere else springs back. Works for mouse, pen and touch alike (the card
// has touch-action: none, so the browser does not scroll instead).
const TAP_SLOP = 8;

export function swipeDirection(dx, dy, threshold) {
  if (-dy > threshold && Math.abs(dy) > Math.abs(dx)) return 'up';
  if (dx < -threshold) return 'left';
  if (dx > threshold) return 'right';
  return null;
}

// onMove(dx, dy, direction) while dragging, onRelease(direction, dx, dy) at the end
// (direction null: sprang back), onTap(target) for a press that did not move.
// isActive(): whether this card may be dragged now.
// A drag may start anywhere on the card, on its buttons and its video too: the pointer is
// captured only once it has moved, so that a tap still reaches the button under it, and the
// click that ends a drag is swallowed, so that it neither plays nor presses anything.
export function attachDrag(card, {isActive, onMove, onRelease, onTap = () => {}}) {
  let start = null;
  let swallowClick = false;
  const threshold = () => Math.min(120, card.clientWidth * 0.25);

  card.addEventListener('pointerdown', (event) => {
    swallowClick = false;
    if (!isActive() || !event.isPrimary || event.button !== 0) return;
    start = {x: event.clientX, y: event.clientY, id: event.pointerId, moved: false};
  });
  card.addEventListener('pointermove', (event) => {
    if (!start || event.pointerId !== start.id) return;
    const dx = event.clientX - start.x;
    const dy = event.clientY - start.y;
    if (!start.moved && Math.hypot(dx, dy) < TAP_SLOP) return;
    if (!start.moved) {
      start.moved = true;
      try {
        card.setPointerCapture(event.pointerId);
      } catch {
        // The pointer is already gone; pointerup or pointercancel ends the drag.
      }
    }
    onMove(dx, dy, swipeDirection(dx, dy, threshold()));
  });
  const finish = (event, cancelled) => {
    if (!start || event.pointerId !== start.id) return;
    const dx = event.clientX - start.x;
    const dy = event.clientY - start.y;
    const moved = start.moved;
    start = null;
    if (!moved) {
      if (!cancelled) onTap(event.target);
      return;
    }
    swallowClick = true;
    onRelease(cancelled ? null : swipeDirection(dx, dy, threshold()), dx, dy);
  };
  card.addEventListener('pointerup', (event) => finish(event, false));
  card.addEventListener('pointercancel', (event) => finish(event, true));
  card.addEventListener('click', (event) => {
    if (!swallowClick) return;
    swallowClick = false;
    event.stopPropagation();
    event.preventDefault();
  }, {capture: true});
}
