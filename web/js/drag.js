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
// (direction null: sprang back). isActive(): whether this card may be dragged now.
export function attachDrag(card, {isActive, onMove, onRelease}) {
  let start = null;
  const threshold = () => Math.min(120, card.clientWidth * 0.25);

  card.addEventListener('pointerdown', (event) => {
    if (!isActive() || !event.isPrimary || event.button !== 0) return;
    if (event.target.closest('video, button')) return;
    start = {x: event.clientX, y: event.clientY, id: event.pointerId, moved: false};
    card.setPointerCapture(event.pointerId);
  });
  card.addEventListener('pointermove', (event) => {
    if (!start || event.pointerId !== start.id) return;
    const dx = event.clientX - start.x;
    const dy = event.clientY - start.y;
    if (!start.moved && Math.hypot(dx, dy) < TAP_SLOP) return;
    start.moved = true;
    onMove(dx, dy, swipeDirection(dx, dy, threshold()));
  });
  const finish = (event, cancelled) => {
    if (!start || event.pointerId !== start.id) return;
    const dx = event.clientX - start.x;
    const dy = event.clientY - start.y;
    const moved = start.moved;
    start = null;
    if (!moved) return;
    onRelease(cancelled ? null : swipeDirection(dx, dy, threshold()), dx, dy);
  };
  card.addEventListener('pointerup', (event) => finish(event, false));
  card.addEventListener('pointercancel', (event) => finish(event, true));
}
