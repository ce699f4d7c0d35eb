// A log view for very long logs: every line is kept in an array, but only the lines in
// sight (and a few around them) are in the DOM, at fixed row heights; new lines are drawn
// once per animation frame however fast they come. It follows the tail until the user
// scrolls up; jumpToEnd() follows again.

const OVERSCAN = 30;

export class LogView {
  constructor(container, endButton, countNode) {
    this.box = container;
    this.endButton = endButton;
    this.countNode = countNode;
    this.lines = [];
    this.follow = true;
    this.pending = false;
    this.pool = [];
    this.size = document.createElement('div');
    this.size.className = 'log-size';
    this.box.append(this.size);
    this.row = parseFloat(getComputedStyle(this.box).getPropertyValue('--row')) || 20;
    this.lastTop = 0; // where the view was left by the last render or scroll
    this.box.addEventListener('scroll', () => {
      this.noticeScroll();
      this.markSideways();
      this.schedule();
    });
    this.endButton.addEventListener('click', () => this.jumpToEnd());
    new ResizeObserver(() => this.schedule()).observe(this.box);
  }

  // line: { stream: 'stdout'|'stderr'|'kubectl'|'status'|'note', text, time }
  push(line) {
    this.lines.push(line);
    this.schedule();
  }

  pushAll(lines) {
    for (const l of lines) this.lines.push(l);
    this.schedule();
  }

  clear() {
    this.lines = [];
    this.follow = true;
    this.endButton.disabled = true;
    this.box.scrollTop = 0;
    this.lastTop = 0;
    this.schedule();
  }

  jumpToEnd() {
    this.follow = true;
    this.endButton.disabled = true;
    this.render();
    this.box.scrollTop = this.box.scrollHeight;
    this.box.focus({ preventScroll: true });
  }

  schedule() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      this.render();
    });
  }

  // Follows again at the end; stops following once the view moved up from where it was left
  // (the user scrolled, whether or not the scroll event has come yet).
  noticeScroll() {
    const top = this.box.scrollTop;
    let follow = this.follow;
    if (top + this.box.clientHeight >= this.box.scrollHeight - this.row) follow = true;
    else if (top < this.lastTop - 1) follow = false;
    this.lastTop = top;
    if (follow !== this.follow) {
      this.follow = follow;
      this.endButton.disabled = follow;
    }
  }

  render() {
    this.noticeScroll();
    const n = this.lines.length;
    const row = this.row;
    this.size.style.height = `${n * row}px`;
    if (this.follow) this.box.scrollTop = this.box.scrollHeight;
    const top = this.box.scrollTop;
    this.lastTop = top;
    const first = Math.max(0, Math.floor(top / row) - OVERSCAN);
    const last = Math.min(n, Math.ceil((top + this.box.clientHeight) / row) + OVERSCAN);
    const want = last - first;
    while (this.pool.length < want) {
      const div = document.createElement('div');
      const tag = document.createElement('span');
      tag.className = 'tag';
      div.append(tag, document.createTextNode(''));
      this.box.append(div);
      this.pool.push(div);
    }
    while (this.pool.length > want) this.pool.pop().remove();
    for (let i = 0; i < want; i++) {
      const line = this.lines[first + i];
      const div = this.pool[i];
      const cls = `ln ${line.stream}`;
      if (div.className !== cls) div.className = cls;
      div.style.top = `${(first + i) * row}px`;
      div.firstChild.textContent = line.stream === 'note' ? '' : line.stream;
      div.lastChild.data = line.text;
      if (line.time) div.title = line.time;
      else div.removeAttribute('title');
    }
    if (this.countNode) this.countNode.textContent = `${n.toLocaleString('en')} line${n === 1 ? '' : 's'}`;
    this.markSideways();
  }

  // Lines wider than the box scroll sideways inside it; while some text lies past the right
  // edge, the box says so (class more-right: an edge mark, and a note for screen readers).
  markSideways() {
    const more = this.box.scrollLeft + this.box.clientWidth < this.box.scrollWidth - 1;
    if (more === this.box.classList.contains('more-right')) return;
    this.box.classList.toggle('more-right', more);
    this.box.setAttribute('aria-description', more ? 'Long lines: scroll sideways to read them' : '');
  }
}

// The lines of a stored log ("<time> <stream> <message>", or a note without a time). Only a
// line feed ends a line: a message may hold any other character (a carriage return, U+2028,
// U+2029), so the line is cut at its first two blanks rather than matched whole.
export function parseStoredLog(text) {
  const out = [];
  for (const raw of text.split('\n')) {
    if (raw === '') continue;
    const a = raw.indexOf(' ');
    const b = a < 0 ? -1 : raw.indexOf(' ', a + 1);
    const time = a < 0 ? '' : raw.slice(0, a);
    const stream = a < 0 ? '' : b < 0 ? raw.slice(a + 1) : raw.slice(a + 1, b);
    if (/^\d{4}-\d\d-\d\dT\S*$/.test(time) && /^\S+$/.test(stream)) {
      out.push({ stream, text: b < 0 ? '' : raw.slice(b + 1), time });
    } else {
      out.push({ stream: 'note', text: raw });
    }
  }
  return out;
}

// The log line of a stream frame, or null for frames that print nothing.
export function frameLine(frame) {
  const d = frame.data || {};
  switch (frame.type) {
    case 'log':
      return { stream: d.stream || d.source || 'stdout', text: d.message ?? '', time: frame.timestamp };
    case 'deploy_started':
      return { stream: 'status', text: 'deploying', time: frame.timestamp };
    case 'deploy_success':
      return { stream: 'status', text: 'deployed', time: frame.timestamp };
    case 'deploy_error': {
      const why = d.repo?.last_error;
      return { stream: 'status', text: why ? `err: ${why}` : 'err', time: frame.timestamp };
    }
    default:
      return null;
  }
}
